// The idle prompt of the running program with its real back end: tracking goes idle, input
// comes back, the prompt asks, and each answer reaches the back end, sends the records it
// should and leaves tracking running or stopped; a close by the title bar answers nothing.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "backend/Utility.hpp"

#include "ProgramPathsFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

enum class Answer { Continue, Pause, TitleBar };

struct Case {
  const char* name;
  bool clearBox;  // the user keeps the idle time
  Answer answer;
};

// Now as the client writes record starts, which compare as text.
std::string UtcNow() { return Utility::RFC3339(boost::posix_time::second_clock::universal_time()); }

class ProgramIdleTest : public ProgramPathsTest {
 protected:
  // A run started at `since` or later has gone idle (the `idles`th time in the log) and its
  // record up to the last input has reached the server. Records go out in the order they were
  // queued, so everything queued before that run has reached it too.
  void WaitUntilIdle(int idles, const std::string& since) {
    ASSERT_TRUE(WaitForLog(kIdleDetected, idles)) << LogText();
    ASSERT_TRUE(TestX::WaitUntil([&] {
      for (const auto& record : Activities())
        if (record.Field("activity[starts_at]") >= since) return true;
      return false;
    }, 60s)) << "the record of the run started from " << since;
  }

  // The idle duration in seconds that the last prompt was opened with.
  int PromptedSeconds() const {
    const std::string log = LogText();
    const size_t at = log.rfind("Idle for ");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 9);
  }

  bool IconIs(const std::string& colour) {
    return TestX::WaitUntil([&] { return screen->IconColour(WaitForIcon()) == colour; }, 30s);
  }
};

// The prompt's widgets at their places inside the window, from its layout: the check box at
// the left of its row, the two buttons at the bottom right, Continue Timing last.
constexpr int kBoxX = 30, kBoxY = 117;
constexpr int kContinueX = 465 - 20 - 25, kButtonY = 185 - 20 - 12;
constexpr int kPauseX = 250;

TEST_F(ProgramIdleTest, EachAnswerReachesTheBackEndSendsItsRecordsAndLeavesTrackingAsAsked) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();

  // In this order, each case's run coming from the case before when it continued.
  const Case cases[] = {
      {"continue, idle time removed", false, Answer::Continue},
      {"continue, idle time kept", true, Answer::Continue},
      {"pause, idle time removed", false, Answer::Pause},
      {"pause, idle time kept", true, Answer::Pause},
      {"closed by the title bar", true, Answer::TitleBar},
  };
  const int firstIdle = LogCount(kIdleDetected) + 1;
  const std::string firstStart = UtcNow();
  ASSERT_NO_FATAL_FAILURE(StartTracking());
  // The installation's shorter time-out, not the built-in five minutes.
  ASSERT_TRUE(WaitForLog("Idle Timeout: " + std::to_string(kIdleSeconds))) << LogText();
  ASSERT_NO_FATAL_FAILURE(WaitUntilIdle(firstIdle, firstStart));
  // Each case starts from a run gone idle and leaves the next one so.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = Activities().size();
    const int answers = LogCount("KeepIdle: ");
    const int runs = LogCount(kThreadStart);
    const int nextIdle = LogCount(kIdleDetected) + 1;

    // Input comes back: the run ends and the prompt asks.
    const unsigned long prompt = InputReturnsToThePrompt();
    ASSERT_NE(prompt, 0u) << LogText();
    EXPECT_TRUE(IconIs("grey")) << "the run that went idle still shows as tracking";
    const int idleSeconds = PromptedSeconds();
    ASSERT_GT(idleSeconds, kIdleSeconds) << LogText();
    if (c.clearBox) ClickIn(prompt, kBoxX, kBoxY);
    // The kept idle time starts before this, any run after the answer from it on.
    const std::string answeredAt = UtcNow();
    switch (c.answer) {
      case Answer::Continue: ClickIn(prompt, kContinueX, kButtonY); break;
      case Answer::Pause: ClickIn(prompt, kPauseX, kButtonY); break;
      case Answer::TitleBar: CloseFromTitleBar(prompt); break;
    }
    ASSERT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(kIdlePrompt) == 0; }, 30s));

    const bool answered = c.answer != Answer::TitleBar;
    const bool kept = answered && c.clearBox;
    const bool continues = c.answer == Answer::Continue;
    if (answered) {
      const std::string line = std::string("KeepIdle: ") + (kept ? "1" : "0") +
                               " StopTracking: " + (continues ? "0" : "1");
      ASSERT_TRUE(WaitForLog(line)) << LogText();
    }
    // What follows the answer at the server: the kept idle time, then the record that the
    // next idle time cuts (of a run that continued, or of one started from the menu).
    if (continues) {
      EXPECT_TRUE(WaitForLog(kThreadStart, runs + 1)) << "no run after Continue Timing";
      EXPECT_TRUE(IconIs("green"));
    } else {
      EXPECT_TRUE(IconIs("grey"));
      ASSERT_NO_FATAL_FAILURE(StartTracking());
      EXPECT_EQ(LogCount(kThreadStart), runs + 1) << "a run started without being asked";
    }
    ASSERT_NO_FATAL_FAILURE(WaitUntilIdle(nextIdle, answeredAt));
    const std::vector<Testing::FakeApiServer::Request> all = Activities();
    std::vector<Testing::FakeApiServer::Request> idleRecords;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].Field("activity[starts_at]") < answeredAt) idleRecords.push_back(all[i]);
    EXPECT_EQ(LogCount("KeepIdle: "), answers + (answered ? 1 : 0));
    if (kept) {
      ASSERT_FALSE(idleRecords.empty()) << "the kept idle time was not sent";
      int tracked = 0;
      for (const auto& record : idleRecords) {
        EXPECT_EQ(record.Field("activity[mouse]"), "0");
        EXPECT_EQ(record.Field("activity[keyboard]"), "0");
        EXPECT_EQ(record.Field("activity[overall]"), "0");
        EXPECT_EQ(record.Field("activity[project_id]"), "1");
        tracked += std::atoi(record.Field("activity[tracked]").c_str());
      }
      // From one second after the last input to the input that came back.
      EXPECT_EQ(tracked, idleSeconds - 1);
    } else {
      EXPECT_TRUE(idleRecords.empty()) << idleRecords.size() << " records for removed idle time";
    }
  }
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited && ended->code == 0);
}

}  // namespace
}  // namespace Desktop
