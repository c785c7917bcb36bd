// Activity input against things that are not input: a screen-saver reset by a video player
// (`xset s reset`, XResetScreenSaver) must not count as mouse and keyboard use while the input
// watcher works; without a watcher the last-input fallback still reports it.
#include "platforms/win32/ActivityInput.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "LogLines.hpp"
#include "XServerFixture.hpp"

namespace {

const char kSimulated[] = "Simulating missed input";

class ActivityInputFaultsTest : public TestX::XServerTest {
 protected:
  // Calls GetActivity until a call reports nothing (at most a few), as the tracking thread's
  // once-a-second calls settle.
  void Settle(ActivityInput& input) {
    for (int i = 0; i < 5; ++i) {
      bool mouse = false;
      bool keyboard = false;
      input.GetActivity(mouse, keyboard);
      if (!mouse && !keyboard) return;
    }
  }
  LogLines log;
};

TEST_F(ActivityInputFaultsTest, AScreenSaverResetIsNoInputWhileTheWatcherWorks) {
  for (const bool watching : {true, false}) {
    ActivityInput input;
    if (watching) input.BackendStartup();
    Settle(input);
    log.Clear();
    // The last-input tick has millisecond steps: the reset comes a little after the reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(server->Run({"xset", "s", "reset"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool mouse = false;
    bool keyboard = false;
    input.GetActivity(mouse, keyboard);
    if (watching) {
      EXPECT_FALSE(mouse) << "a film invented mouse use";
      EXPECT_FALSE(keyboard) << "a film invented keyboard use";
      EXPECT_EQ(log.Count(kSimulated), 0) << log.Text();
      input.BackendShutdown();
    } else {
      EXPECT_TRUE(mouse && keyboard) << "without a watcher the fallback reports it";
      EXPECT_EQ(log.Count(kSimulated), 1);
    }
  }
}

}  // namespace
