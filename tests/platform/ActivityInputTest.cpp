// The platform's activity input on a private Xvfb with input through XTEST: the hooks raise
// the flags, GetActivity reads and clears them, the last-input fallback, the first call, the
// screen saver and the input thread's start and stop.
#include <gtest/gtest.h>

#include <thread>

#include "LogLines.hpp"
#include "XServerFixture.hpp"
#include "platforms/win32/ActivityInput.hpp"

namespace {

const char kSimulated[] = "Simulating missed input";

struct Activity {
  bool mouse;
  bool keyboard;
  bool operator==(const Activity& o) const { return mouse == o.mouse && keyboard == o.keyboard; }
};

std::ostream& operator<<(std::ostream& out, const Activity& a) {
  return out << "{mouse " << a.mouse << ", keyboard " << a.keyboard << "}";
}

Activity Get(ActivityInput& input) {
  Activity a{};
  input.GetActivity(a.mouse, a.keyboard);
  return a;
}

// The server has handed its events out by the time an XTEST call returns; this covers the
// hop to our socket.
void LetEventsArrive() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

class ActivityInputTest : public TestX::XServerTest {
 protected:
  LogLines log;
};

TEST_F(ActivityInputTest, FirstCallReportsBothThenNothingWithoutInput) {
  ActivityInput input;
  EXPECT_EQ(Get(input), (Activity{true, true}));
  EXPECT_EQ(log.Count(kSimulated), 1);
  EXPECT_EQ(Get(input), (Activity{false, false}));
  EXPECT_EQ(Get(input), (Activity{false, false}));
  EXPECT_EQ(log.Count(kSimulated), 1);
}

TEST_F(ActivityInputTest, HooksRaiseOneFlagPerDevice) {
  ActivityInput input;
  input.BackendStartup();
  EXPECT_EQ(log.Count("Thread Start"), 1);
  Get(input);  // the first call's fallback
  log.Clear();

  server->TapKey("a");
  LetEventsArrive();
  EXPECT_EQ(Get(input), (Activity{false, true}));

  server->Click(1);
  server->Click(3);
  LetEventsArrive();
  EXPECT_EQ(Get(input), (Activity{true, false}));

  server->MovePointer(10, 10);
  server->MovePointer(400, 300);
  LetEventsArrive();
  EXPECT_EQ(Get(input), (Activity{true, false}));

  server->TapKey("b");
  server->Click(1);
  LetEventsArrive();
  EXPECT_EQ(Get(input), (Activity{true, true}));
  EXPECT_EQ(Get(input), (Activity{false, false}));
  EXPECT_EQ(log.Count(kSimulated), 0);

  input.BackendShutdown();
  EXPECT_EQ(log.Count("Thread Stop"), 1);
}

TEST_F(ActivityInputTest, InputTheHooksMissedIsReportedOnBothDevices) {
  ActivityInput input;  // no input thread: no hooks, as when installing them failed
  Get(input);
  log.Clear();
  // The last-input tick has millisecond steps: input right after the previous reading could
  // fall within its step, so the key comes a little later and has time to reach the server.
  LetEventsArrive();
  server->TapKey("a");
  LetEventsArrive();
  EXPECT_EQ(Get(input), (Activity{true, true}));
  EXPECT_EQ(log.Count(kSimulated), 1);
  EXPECT_EQ(Get(input), (Activity{false, false}));
  EXPECT_EQ(log.Count(kSimulated), 1);
}

TEST_F(ActivityInputTest, ScreenSaverIsLoggedAndChangesNothingElse) {
  ActivityInput input;
  Get(input);
  EXPECT_FALSE(input.IsScreenSaverActive());
  server->ActivateScreenSaver();
  EXPECT_TRUE(input.IsScreenSaverActive());
  log.Clear();
  EXPECT_EQ(Get(input), (Activity{false, false}));
  EXPECT_EQ(Get(input), (Activity{false, false}));
  EXPECT_EQ(log.Count("Screen saver active."), 2);
}

// While the hooks watch, a reading gives the seconds of its input too; either call clears what
// the other would report. Without hooks the fallback's flags come with no seconds: the times
// are not known.
TEST_F(ActivityInputTest, ReadingsGiveTheSecondsOfTheHooksInputOnly) {
  ActivityInput input;
  input.BackendStartup();
  Get(input);
  server->TapKey("a");
  LetEventsArrive();
  const Vantrell::Platform::ActivityReading key = input.ReadActivity();
  EXPECT_EQ((Activity{key.mouse, key.keyboard}), (Activity{false, true}));
  ASSERT_EQ(key.seconds.size(), 1u);
  EXPECT_TRUE(key.seconds[0].keyboard && !key.seconds[0].mouse);
  EXPECT_LT(key.seconds[0].age_ms, 1000u);

  server->Click(1);
  LetEventsArrive();
  EXPECT_EQ(Get(input), (Activity{true, false}));
  const Vantrell::Platform::ActivityReading after = input.ReadActivity();
  EXPECT_FALSE(after.mouse || after.keyboard);
  EXPECT_TRUE(after.seconds.empty()) << "GetActivity left the seconds of its input";
  input.BackendShutdown();

  ActivityInput bare;  // no hooks
  const Vantrell::Platform::ActivityReading first = bare.ReadActivity();
  EXPECT_TRUE(first.mouse && first.keyboard);
  EXPECT_TRUE(first.seconds.empty());
  EXPECT_EQ(log.Count(kSimulated), 1);
}

TEST_F(ActivityInputTest, ShutdownWithoutStartupAndRestartsWork) {
  ActivityInput never;
  never.BackendShutdown();  // nothing to join

  ActivityInput input;
  for (int round = 0; round < 5; ++round) {
    input.BackendStartup();
    input.BackendShutdown();
  }
  EXPECT_EQ(log.Count("Thread Start"), 5);
  EXPECT_EQ(log.Count("Thread Stop"), 5);

  // Still working after the restarts.
  input.BackendStartup();
  Get(input);
  server->TapKey("z");
  LetEventsArrive();
  EXPECT_EQ(Get(input), (Activity{false, true}));
}  // the destructor stops the running thread

TEST(ActivityInputErrors, MissingDisplayGivesErrorRecordsAndNoActivity) {
  LogLines log;
  ActivityInput input(":64999");
  input.BackendStartup();
  EXPECT_EQ(Get(input), (Activity{false, false}));
  EXPECT_FALSE(input.IsScreenSaverActive());
  input.BackendShutdown();
  const std::string text = log.Text();
  EXPECT_NE(text.find("No idle time or screen saver state: Cannot open X display \":64999\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Input hooks not installed"), std::string::npos) << text;
}

}  // namespace
