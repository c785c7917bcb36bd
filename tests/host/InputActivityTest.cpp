// Global input through XTEST on a private Xvfb: what the watcher reports for keys, clicks and
// pointer moves, when its thread wakes, and the idle tick and screen saver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "XServerFixture.hpp"
#include "platforms/host/InputActivity.hpp"
#include "platforms/host/XDisplay.hpp"

namespace {

// What the sink was told, summed over calls.
struct Seen {
  std::mutex lock;
  int calls = 0;
  bool mouse = false;
  bool keyboard = false;
  std::thread::id lastThread;

  Host::InputWatcher::Sink Sink() {
    return [this](bool m, bool k) {
      std::lock_guard<std::mutex> guard(lock);
      ++calls;
      mouse = mouse || m;
      keyboard = keyboard || k;
      lastThread = std::this_thread::get_id();
    };
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    calls = 0;
    mouse = keyboard = false;
  }
  bool Any() {
    std::lock_guard<std::mutex> guard(lock);
    return calls > 0;
  }
};

class InputWatcherTest : public TestX::XServerTest {
 protected:
  // Collects until the sink heard something, then once more for stragglers.
  void CollectUntilSeen() {
    EXPECT_TRUE(TestX::WaitUntil([&] {
      watcher->Collect();
      return seen.Any();
    }));
    watcher->Collect();
  }

  void SetUp() override {
    TestX::XServerTest::SetUp();
    watcher = std::make_unique<Host::InputWatcher>(seen.Sink());
    watcher->Collect();  // the pointer's starting place
    seen.Reset();
  }
  void TearDown() override {
    watcher.reset();  // before the server goes
    TestX::XServerTest::TearDown();
  }

  Seen seen;
  std::unique_ptr<Host::InputWatcher> watcher;
};

TEST_F(InputWatcherTest, KeysClicksAndMovesReachTheSink) {
  server->TapKey("a");
  CollectUntilSeen();
  EXPECT_TRUE(seen.keyboard);
  EXPECT_FALSE(seen.mouse);

  seen.Reset();
  server->Click(1);
  CollectUntilSeen();
  EXPECT_TRUE(seen.mouse);
  EXPECT_FALSE(seen.keyboard);

  seen.Reset();
  server->MovePointer(300, 200);
  CollectUntilSeen();
  EXPECT_TRUE(seen.mouse);
  EXPECT_FALSE(seen.keyboard);

  // Without input the sink hears nothing.
  seen.Reset();
  for (int i = 0; i < 5; ++i) {
    watcher->Collect();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen.calls, 0);
}

// A warp moves the pointer without a raw event: the backstop notices it in the quiet collect
// that asks where the pointer is, which is not every one (each is a round trip), and only once.
TEST_F(InputWatcherTest, APointerMovedWithoutRawEventsIsNoticedByAQuietCollect) {
  constexpr int kEvery = Host::InputWatcher::QUIET_COLLECTS_PER_POINTER_QUERY;
  server->WarpPointer(10, 10);
  watcher->Collect();  // the place is learnt in some quiet collect of the next round
  for (int i = 0; i < kEvery; ++i) watcher->Collect();
  seen.Reset();

  server->WarpPointer(400, 300);
  int collects = 0;
  while (!seen.Any() && collects < 3 * kEvery) {
    watcher->Collect();
    ++collects;
  }
  EXPECT_TRUE(seen.mouse) << "the warp was never noticed";
  EXPECT_FALSE(seen.keyboard);
  EXPECT_GT(collects, 1) << "the pointer was asked in every quiet collect";
  EXPECT_LE(collects, kEvery);

  seen.Reset();
  for (int i = 0; i < 2 * kEvery; ++i) watcher->Collect();
  EXPECT_EQ(seen.calls, 0) << "one warp counted twice";

  // Raw motion leaves the pointer where the backstop has not seen it: its place is learnt
  // again, not counted, and a warp after it still shows.
  server->MovePointer(100, 100);
  CollectUntilSeen();
  seen.Reset();
  for (int i = 0; i < 2 * kEvery; ++i) watcher->Collect();
  EXPECT_EQ(seen.calls, 0) << "the place after raw motion counted as a move";
  server->WarpPointer(200, 150);
  collects = 0;
  while (!seen.Any() && collects < 3 * kEvery) {
    watcher->Collect();
    ++collects;
  }
  EXPECT_TRUE(seen.mouse) << "a warp after raw motion was never noticed";
}

// A click or key counts its second; a warp made with it (a remote desktop, an XTEST client
// moving then clicking) must not count again a whole round of quiet collects later, so the
// place compared against is the one of the last collect that saw input.
TEST_F(InputWatcherTest, AMoveWithoutRawEventsBeforeAClickOrKeyIsNotCountedLater) {
  constexpr int kEvery = Host::InputWatcher::QUIET_COLLECTS_PER_POINTER_QUERY;
  struct Case {
    const char* name;
    std::function<void()> input;
  };
  int x = 100;
  for (const Case& c : {Case{"click", [&] { server->Click(1); }},
                        Case{"key", [&] { server->TapKey("a"); }}}) {
    SCOPED_TRACE(c.name);
    // A settled watcher: the pointer's place known, a whole quiet round behind it.
    for (int i = 0; i <= kEvery; ++i) watcher->Collect();
    seen.Reset();
    x += 150;
    server->WarpPointer(x, 200);
    c.input();
    CollectUntilSeen();
    seen.Reset();
    for (int i = 0; i <= kEvery; ++i) watcher->Collect();
    EXPECT_EQ(seen.calls, 0) << "the move made with the input was counted again later";
  }
}

TEST_F(InputWatcherTest, ThreadSleepsWhileCollectedAndReadsWhenLeftAlone) {
  std::thread runner([&] { watcher->Run(); });
  // Collected every 100 ms with a stream of input: the thread stays asleep.
  watcher->Collect();
  const uint64_t before = watcher->Wakeups();
  for (int i = 0; i < 20; ++i) {
    server->Click(1);
    server->TapKey("b");
    watcher->Collect();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(watcher->Wakeups() - before, 2u);
  EXPECT_TRUE(seen.keyboard && seen.mouse);

  // Nobody collects any more: once the grace is over the thread reads by itself.
  seen.Reset();
  EXPECT_TRUE(TestX::WaitUntil(
      [&] {
        server->TapKey("c");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return seen.Any();
      },
      std::chrono::seconds(20)));
  {
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.lastThread, runner.get_id());
  }
  watcher->Stop();
  runner.join();
}

// Readings once a second with input in each: every one ages its input against the server's
// present, which after the first measure comes from this machine's clock without asking the
// server again.
TEST_F(InputWatcherTest, ReadingsWithInputAskTheServersClockOnce) {
  EXPECT_TRUE(watcher->CollectSeconds().empty());
  EXPECT_EQ(watcher->ClockMeasures(), 0u) << "nothing to age, nothing to ask";
  for (int i = 0; i < 10; ++i) {
    server->TapKey("a");
    const auto tapped = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<Host::InputSecond> seconds;
    ASSERT_TRUE(TestX::WaitUntil([&] {
      seconds = watcher->CollectSeconds();
      return !seconds.empty();
    }));
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - tapped)
                         .count();
    ASSERT_EQ(seconds.size(), 1u) << i;
    EXPECT_TRUE(seconds[0].keyboard && !seconds[0].mouse) << i;
    EXPECT_NEAR(static_cast<double>(seconds[0].ageMs), static_cast<double>(age), 100.0) << i;
  }
  EXPECT_EQ(watcher->ClockMeasures(), 1u);
}

TEST_F(InputWatcherTest, StopBeforeRunEndsRunAtOnce) {
  watcher->Stop();
  watcher->Run();  // returns instead of waiting for ever
  SUCCEED();
}

TEST(InputWatcherErrors, MissingDisplayThrows) {
  EXPECT_THROW(Host::InputWatcher([](bool, bool) {}, ":64999"), Host::DisplayError);
  EXPECT_THROW(Host::UserIdle(":64999"), Host::DisplayError);
}

class UserIdleTest : public TestX::XServerTest {};

TEST_F(UserIdleTest, TickStaysUntilInputAndMovesWithIt) {
  Host::UserIdle idle;
  const auto first = idle.LastInputTick();
  ASSERT_TRUE(first);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(idle.LastInputTick(), first) << "call " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server->TapKey("x");
  const auto afterKey = idle.LastInputTick();
  ASSERT_TRUE(afterKey);
  EXPECT_NE(*afterKey, *first);
  EXPECT_EQ(idle.LastInputTick(), afterKey);
}

TEST_F(UserIdleTest, ReportsTheScreenSaver) {
  Host::UserIdle idle;
  EXPECT_FALSE(idle.ScreenSaverRunning());
  server->ActivateScreenSaver();
  EXPECT_TRUE(idle.ScreenSaverRunning());
  server->TapKey("y");  // input ends it
  EXPECT_TRUE(TestX::WaitUntil([&] { return !idle.ScreenSaverRunning(); }));
}

}  // namespace
