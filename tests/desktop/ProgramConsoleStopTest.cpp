// The debug console and the end of the program: with the console open, a stop signal (a
// logout, Ctrl+C, a closed terminal) ends the program as it does without one, and the wait for
// a key after a Quit that the user chose ends at a stop signal too.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"
#include "platforms/host/ProcessSignals.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

const char* const kConsole = "Vantrell Debug Console";
const char* const kSignInTitle = "Sign in to Vantrell";
const char* const kShutdown = "Vantrell client shutdown";
// Long enough for a shutdown on a loaded machine, far shorter than a wait for a key that
// nobody presses.
const auto kStopBound = 30s;

class ProgramConsoleStopTest : public ProgramTest {
 protected:
  // Starts with "/d" and waits for the console's window.
  std::unique_ptr<Program> StartWithConsole() {
    auto program = Start({"/d"});
    EXPECT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(kConsole) != 0; }, 60s))
        << "no console window";
    return program;
  }

  // Quit, the last row of the menu, chosen by keys, each once the menu shows the one before.
  void ChooseQuit() {
    const int popups = LogCount("Display popup");
    RightClickIcon();
    ASSERT_TRUE(WaitForLog("Display popup", popups + 1)) << LogText();
    ASSERT_TRUE(WaitForMenus(1));
    ASSERT_TRUE(ChooseInMenu({"Up"}, "Quit")) << LogText();
  }

  void ExpectCleanEnd(const std::optional<Ending>& ended) {
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal;
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(LogCount(kShutdown), 1) << LogText();
    EXPECT_FALSE(RunningMarker());
  }
};

class ProgramConsoleStopSignals : public ProgramConsoleStopTest,
                                  public ::testing::WithParamInterface<int> {};

// The sign-in window is on screen, as at a first start; the signal ends the program without a
// key, and both the sign-in window and the console leave the screen.
TEST_P(ProgramConsoleStopSignals, EndTheProgramWithTheConsoleOpenAsWithout) {
  const int signal = GetParam();
  auto program = StartWithConsole();
  ASSERT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(kSignInTitle) != 0; }, 60s))
      << LogText();
  const auto signalled = std::chrono::steady_clock::now();
  program->Signal(signal);
  const std::optional<Ending> ended = program->Wait(kStopBound);
  // How long the end took, for the test report; the bound above is what the test holds to.
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - signalled)
                                                 .count()));
  ASSERT_TRUE(ended) << "still running " << kStopBound.count() << " s after "
                     << Host::StopRequests::Name(signal) << "\n" << LogText();
  ExpectCleanEnd(ended);
  EXPECT_EQ(LogCount(std::string("Received ") + Host::StopRequests::Name(signal) + ", quitting"),
            1);
  EXPECT_EQ(screen->WindowTitled(kSignInTitle), 0u);
  EXPECT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(kConsole) == 0; }, 30s))
      << "the console stayed on screen";
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramConsoleStopSignals,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(Host::StopRequests::Name(info.param));
                         });

TEST_F(ProgramConsoleStopTest, AStopSignalEndsTheWaitForAKeyAfterQuit) {
  auto program = StartWithConsole();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  ASSERT_NO_FATAL_FAILURE(ChooseQuit());

  // The back end is down and the console waits for a key: the program stays.
  ASSERT_TRUE(WaitForLog("Backend Shutdown")) << LogText();
  EXPECT_FALSE(program->Wait(2s)) << "ended without waiting for a key";
  EXPECT_EQ(LogCount(kShutdown), 0);
  EXPECT_NE(screen->WindowTitled(kConsole), 0u);

  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(kStopBound);
  ASSERT_TRUE(ended) << "the stop signal did not end the wait for a key";
  ExpectCleanEnd(ended);
}

}  // namespace
}  // namespace Desktop
