// Global input while another program holds a grab (a menu, a game, a screen locker), the
// screen saver told by the server's notifications, and input read late, on a private Xvfb.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <X11/Xlib.h>

#include "InputMoments.hpp"
#include "XServerFixture.hpp"
#include "platforms/host/InputActivity.hpp"

namespace {

class InputActivityFaultsTest : public TestX::XServerTest {};

std::vector<TestX::AgedInput> Aged(const std::vector<Host::InputSecond>& seconds) {
  std::vector<TestX::AgedInput> aged;
  for (const Host::InputSecond& s : seconds) aged.push_back({s.ageMs, s.mouse, s.keyboard});
  return aged;
}

// Input that waits at the server while nobody reads it (the process was stopped, its machine
// paused) keeps the seconds it came in: a late reading ages each second from its own input,
// instead of counting it all as the reading's, and has nothing for the seconds between.
TEST_F(InputActivityFaultsTest, InputReadLateKeepsTheSecondsItCameIn) {
  using std::chrono::steady_clock;
  Host::InputWatcher watcher([](bool, bool) {});
  EXPECT_TRUE(watcher.CollectSeconds().empty());

  const steady_clock::time_point start = steady_clock::now();
  const std::vector<TestX::InputMoment> moments =
      TestX::MakeInputs(*server, start, TestX::kInputOverSevenSeconds);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(8'000));
  const steady_clock::time_point before = steady_clock::now();
  const std::vector<Host::InputSecond> seconds = watcher.CollectSeconds();
  const steady_clock::time_point after = steady_clock::now();
  EXPECT_TRUE(TestX::PlacedAtTheirMoments(Aged(seconds), before + (after - before) / 2, moments));

  // What was handed over is gone, and a quiet second brings nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
  EXPECT_EQ(TestX::Describe(Aged(watcher.CollectSeconds())), TestX::Describe({}));
}

TEST_F(InputActivityFaultsTest, KeysReachTheWatcherWhileAnotherClientGrabsTheKeyboard) {
  std::atomic<int> keys{0};
  Host::InputWatcher watcher([&](bool, bool keyboard) { keys += keyboard ? 1 : 0; });
  watcher.Collect();

  // A second client takes the keyboard, as a menu or a screen locker does.
  Display* grabber = XOpenDisplay(server->Display().c_str());
  ASSERT_NE(grabber, nullptr);
  ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(grabber, False);

  server->TapKey("a");
  EXPECT_TRUE(TestX::WaitUntil(
      [&] {
        watcher.Collect();
        return keys.load() > 0;
      },
      std::chrono::seconds(5)))
      << "no raw key event during the grab";
  XUngrabKeyboard(grabber, CurrentTime);
  XCloseDisplay(grabber);
}

TEST_F(InputActivityFaultsTest, TheScreenSaverStateFollowsTheServersNotifications) {
  Host::UserIdle idle;
  Host::InputWatcher watcher([](bool, bool) {});
  auto watched = [&] {
    watcher.Collect();
    return watcher.ScreenSaverRunning();
  };
  EXPECT_FALSE(idle.ScreenSaverRunningAsNotified());
  EXPECT_FALSE(watched());
  server->ActivateScreenSaver();
  EXPECT_TRUE(TestX::WaitUntil([&] { return idle.ScreenSaverRunningAsNotified(); }));
  EXPECT_TRUE(TestX::WaitUntil(watched));
  server->TapKey("a");  // any input ends it
  EXPECT_TRUE(TestX::WaitUntil([&] { return !idle.ScreenSaverRunningAsNotified(); }));
  EXPECT_TRUE(TestX::WaitUntil([&] { return !watched(); }));

  // A watcher made while the saver runs starts from the server's answer.
  server->ActivateScreenSaver();
  Host::InputWatcher late([](bool, bool) {});
  EXPECT_TRUE(late.ScreenSaverRunning());
}

}  // namespace
