// Global input while another program holds a grab (a menu, a game, a screen locker), and the
// screen saver told by the server's notifications, on a private Xvfb.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <X11/Xlib.h>

#include "XServerFixture.hpp"
#include "platforms/host/InputActivity.hpp"

namespace {

class InputActivityFaultsTest : public TestX::XServerTest {};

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
