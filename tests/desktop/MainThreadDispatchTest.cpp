// Work posted to the main thread, run by a real toolkit loop on a private Xvfb: the thread it
// runs on, post order beyond the toolkit's own queue, failures of the work itself, the waiting
// form on and off the main thread, nested loops, refused wake-ups and the end of the loop.
#include <FL/Fl.H>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogLines.hpp"
#include "ProcessTestSupport.hpp"
#include "XServerFixture.hpp"
#include "backend/Log.hpp"
#include "platforms/win32/MainThread.hpp"
#include "platforms/win32/W32Platform.hpp"

// Last: Xlib's macros would break the headers above.
#include <FL/x.H>

namespace {

using Operation = W32Platform::Operation;

const char* const kPosted = "Perform OnMain Thread";
const char* const kDropped = "Exception throw in PerformOnMainThread!!";

class MainThreadDispatchTest : public TestX::XServerTest {
 protected:
  void SetUp() override {
    TestX::XServerTest::SetUp();
    fl_open_display();
    Log::SetLevel(Log::Debug);
    platform = std::make_unique<W32Platform>();
  }
  void TearDown() override {
    platform.reset();
    Log::SetLevel(Log::Info);
    fl_close_display();
    fl_display = nullptr;  // the toolkit keeps the pointer; the next test opens a fresh one
    TestX::XServerTest::TearDown();
  }

  // Runs the event loop as the program's main loop does until `condition` holds.
  bool RunLoopUntil(const std::function<bool()>& condition,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Fl::wait(0.05);
    }
    return true;
  }

  // Post from a thread of its own, as the back end's threads do; returns once it has returned.
  void PostFromThread(const Operation& op, bool wait = false) {
    std::thread poster([this, op, wait] { platform->PerformOnMainThread(op, wait); });
    poster.join();
  }

  TestProcess::TempFolder folder;
  TestProcess::ScopedEnv config{"XDG_CONFIG_HOME", (folder.path / "config").c_str()};
  TestProcess::ScopedEnv data{"XDG_DATA_HOME", (folder.path / "data").c_str()};
  LogLines log;
  std::unique_ptr<W32Platform> platform;  // nothing here posts a notification
};

TEST_F(MainThreadDispatchTest, APostFromAnotherThreadReturnsAtOnceAndRunsOnTheMainThread) {
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  std::thread poster([&] {
    Vantrell::Platform& core = *platform;  // the back end's one-argument form
    core.PerformOnMainThread([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  poster.join();  // the poster is back while the main thread has not run the loop yet
  EXPECT_FALSE(ran);
  ASSERT_TRUE(RunLoopUntil([&] { return ran.load(); }));
  EXPECT_EQ(ranOn, main_thread);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(log.Count(kPosted), 1) << log.Text();
}

TEST_F(MainThreadDispatchTest, PostsWithoutWaitingFromTheMainThreadRunInOrderAtALaterPass) {
  std::vector<int> order;
  platform->PerformOnMainThread([&] { order.push_back(1); }, false);
  platform->PerformOnMainThread([&] { order.push_back(2); }, false);
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(RunLoopUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Far more than the toolkit's queue of 1,023 holds, posted before the loop gets to any of them.
TEST_F(MainThreadDispatchTest, ABurstOfFiveThousandPostsAllRunInPostOrder) {
  constexpr int kPosts = 5000;
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < kPosts; ++i) platform->PerformOnMainThread([&order, i] { order.push_back(i); }, false);
  });
  poster.join();
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(RunLoopUntil([&] { return order.size() == static_cast<size_t>(kPosts); }))
      << order.size() << " of " << kPosts << " ran";
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(order[i], i);
}

TEST_F(MainThreadDispatchTest, TwoThreadsPostingAtOnceLoseNothingAndKeepEachThreadsOrder) {
  constexpr int kPosts = 2000;
  std::vector<std::pair<int, int>> seen;  // (thread, index)
  auto post = [&](int who) {
    for (int i = 0; i < kPosts; ++i)
      platform->PerformOnMainThread([&seen, who, i] { seen.emplace_back(who, i); }, false);
  };
  std::thread a(post, 0), b(post, 1);
  ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 2u * kPosts; }));  // while they post
  a.join();
  b.join();
  int next[2] = {0, 0};
  for (const auto& s : seen) ASSERT_EQ(s.second, next[s.first]++);
}

TEST_F(MainThreadDispatchTest, FailingOperationsAreLoggedAndDroppedAndLaterOnesStillRun) {
  const std::vector<std::pair<const char*, Operation>> failures = {
      {"a standard exception", [] { throw std::runtime_error("broken"); }},
      {"an exception of another type", [] { throw 42; }},
      {"an empty operation", Operation()},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.first);
    log.Clear();
    bool after = false;
    PostFromThread(failure.second);
    PostFromThread([&] { after = true; });
    ASSERT_TRUE(RunLoopUntil([&] { return after; }));
    EXPECT_EQ(log.Count(kDropped), 1) << log.Text();
  }
}

TEST_F(MainThreadDispatchTest, WaitingOnTheMainThreadRunsAtOnceAndPassesTheExceptionOn) {
  bool ran = false;
  platform->PerformOnMainThread([&] { ran = true; }, true);
  EXPECT_TRUE(ran);  // no loop pass in between
  EXPECT_THROW(platform->PerformOnMainThread([] { throw std::runtime_error("to the caller"); }, true),
               std::runtime_error);
  EXPECT_THROW(platform->PerformOnMainThread(Operation(), true), boost::bad_function_call);
  EXPECT_EQ(log.Count(kDropped), 0);
}

TEST_F(MainThreadDispatchTest, WaitingFromAnotherThreadReturnsOnlyAfterTheMainThreadRanIt) {
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> ranBeforeReturn{false};
  std::thread waiter([&] {
    platform->PerformOnMainThread([&] { ran = true; }, true);
    ranBeforeReturn = ran.load();
    returned = true;
  });
  // Once the post is queued, nothing but the loop can let the waiter go.
  ASSERT_TRUE(TestX::WaitUntil([&] { return log.Count(kPosted) == 1; }));
  EXPECT_FALSE(returned);
  ASSERT_TRUE(RunLoopUntil([&] { return returned.load(); }));
  waiter.join();
  EXPECT_TRUE(ranBeforeReturn);
}

TEST_F(MainThreadDispatchTest, AWaiterWhoseOperationThrowsIsStillReleased) {
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    platform->PerformOnMainThread([] { throw std::runtime_error("dropped"); }, true);
    returned = true;
  });
  ASSERT_TRUE(RunLoopUntil([&] { return returned.load(); }));
  waiter.join();
  EXPECT_EQ(log.Count(kDropped), 1);
}

// A modal window runs a nested loop inside the operation that opened it; the records posted
// behind that operation must run there, not wait for it to return.
TEST_F(MainThreadDispatchTest, ANestedLoopInsideAnOperationRunsTheRecordsBehindIt) {
  std::vector<std::string> order;
  bool laterRanInside = false;
  bool fresh = false;
  PostFromThread([&] {
    order.push_back("modal opens");
    PostFromThread([&] { fresh = true; });  // posted while the dialog is open
    laterRanInside = RunLoopUntil([&] { return order.size() == 2 && fresh; });
    order.push_back("modal closes");
  });
  PostFromThread([&] { order.push_back("queued behind"); });
  ASSERT_TRUE(RunLoopUntil([&] { return order.size() == 3; }));
  EXPECT_TRUE(laterRanInside);
  EXPECT_EQ(order, (std::vector<std::string>{"modal opens", "queued behind", "modal closes"}));
}

// Something else filled the toolkit's queue, so it refuses our wake-up callback; the post still
// runs.
TEST_F(MainThreadDispatchTest, APostThatTheFullToolkitQueueRefusesStillRuns) {
  static int others = 0;
  others = 0;
  int refused = 0;
  for (int i = 0; i < 1100; ++i)
    if (Fl::awake([](void*) { ++others; }, nullptr) != 0) ++refused;
  ASSERT_GT(refused, 0) << "the toolkit's queue did not fill";
  bool ran = false;
  PostFromThread([&] { ran = true; });
  ASSERT_TRUE(RunLoopUntil([&] { return ran; }));
  EXPECT_EQ(others, 1100 - refused);
}

TEST_F(MainThreadDispatchTest, AfterTheLoopEndedWorkIsDroppedAndWaitersAreReleased) {
  bool queuedRan = false;
  PostFromThread([&] { queuedRan = true; });
  W32Platform::CloseMainThreadDispatch();
  EXPECT_EQ(log.Count("1 operations posted to the main thread are dropped"), 1) << log.Text();

  std::atomic<bool> lateRan{false};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    platform->PerformOnMainThread([&] { lateRan = true; }, true);
    returned = true;
  });
  ASSERT_TRUE(TestX::WaitUntil([&] { return returned.load(); })) << "a back-end thread would hang";
  waiter.join();
  Fl::wait(0.0);  // a drain still queued with the toolkit finds nothing to run
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(log.Count("Work posted to the main thread after its event loop ended is dropped"), 1);
}

}  // namespace
