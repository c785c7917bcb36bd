// The program as a process on a desktop: one instance per user session, the debug console at
// start, the stop signals of the session and the terminal, a standard output nobody reads.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

const char* const kRunLoop = "Entering Run loop";
const char* const kBackendStarted = "Backend Startup";
const char* const kShutdown = "Vantrell client shutdown";

TEST_F(ProgramTest, ASecondStartEndsAtOnceWithOneAndLeavesNoIconFolderOrLogLine) {
  auto first = Start();
  ASSERT_TRUE(WaitForLog(kRunLoop)) << LogText();
  ASSERT_NE(WaitForIcon(), 0u);

  // The same user session (runtime folder), its own configuration folder: nothing may appear.
  const fs::path otherConfig = folder.path / "second-config";
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  auto second = Start({}, output[1], otherConfig.string());
  close(output[1]);
  const std::optional<Ending> ended = second->Wait(30s);
  ASSERT_TRUE(ended) << "the second start keeps running";
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 1);
  const std::string said = TestProcess::ReadToEnd(output[0]);
  EXPECT_EQ(TestProcess::Count(said, "Client already running. Exiting process."), 1) << said;
  EXPECT_FALSE(fs::exists(otherConfig / "Vantrell"));
  EXPECT_EQ(screen->TrayIconCount(), 1);
  // The first one keeps logging; nothing of the second reaches its file.
  EXPECT_EQ(LogCount("Log opened."), 1) << LogText();
  EXPECT_EQ(LogCount("Client already running"), 0) << LogText();
  EXPECT_TRUE(first->Running());
}

// Each of them is a request to quit: the loop ends, the back end shuts down, the running marker
// goes, and the next start finds the last shutdown clean. A kill shows what the check catches.
TEST_F(ProgramTest, StopSignalsEndItCleanlyAndTheNextStartReportsACleanShutdown) {
  struct Case {
    const char* name;
    int signal;
    bool clean;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, true}, Case{"SIGINT", SIGINT, true},
                        Case{"SIGHUP", SIGHUP, true}, Case{"SIGKILL", SIGKILL, false}}) {
    SCOPED_TRACE(c.name);
    const int runsBefore = LogCount(kRunLoop);
    auto program = Start();
    ASSERT_TRUE(WaitForLog(kRunLoop, runsBefore + 1)) << LogText();
    ASSERT_TRUE(WaitForLog(kBackendStarted, runsBefore + 1)) << LogText();
    EXPECT_TRUE(RunningMarker());
    const int shutdownsBefore = LogCount(kShutdown);
    program->Signal(c.signal);
    const std::optional<Ending> ended = program->Wait(60s);
    ASSERT_TRUE(ended) << "still running after " << c.name;
    if (c.clean) {
      EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal;
      EXPECT_EQ(ended->code, 0);
      EXPECT_EQ(LogCount(std::string("Received ") + c.name + ", quitting"), 1) << LogText();
      EXPECT_EQ(LogCount(kShutdown), shutdownsBefore + 1);
      EXPECT_FALSE(RunningMarker());
    } else {
      EXPECT_EQ(ended->signal, SIGKILL);
      EXPECT_TRUE(RunningMarker());
    }
    // The next start tells how this one ended.
    const int cleanBefore = LogCount("Last shutdown was clean");
    const int uncleanBefore = LogCount("Last shutdown was not clean");
    auto next = Start();
    ASSERT_TRUE(WaitForLog(kRunLoop, runsBefore + 2)) << LogText();
    EXPECT_EQ(LogCount("Last shutdown was clean"), cleanBefore + (c.clean ? 1 : 0));
    EXPECT_EQ(LogCount("Last shutdown was not clean"), uncleanBefore + (c.clean ? 0 : 1));
    next->Signal(SIGTERM);
    ASSERT_TRUE(next->Wait(60s));
  }
}

TEST_F(ProgramTest, SlashDOpensTheConsoleBeforeTheBackEndStartsAndQuittingWaitsForAKey) {
  auto program = Start({"/d"});
  unsigned long console = 0;
  ASSERT_TRUE(TestX::WaitUntil([&] { return (console = screen->WindowTitled("Vantrell Debug Console")) != 0; },
                               60s))
      << "no console window";
  ASSERT_TRUE(WaitForLog(kBackendStarted)) << LogText();
  const std::string log = LogText();
  const size_t toggled = log.find("Toggling Console");
  ASSERT_NE(toggled, std::string::npos) << log;
  EXPECT_LT(toggled, log.find(kBackendStarted)) << "the console opened after the back end started";

  // Quitting (the menu's last row, chosen by keys, each once the menu shows the one before):
  // the back end shuts down, then the console waits for a key before the end. A stop signal
  // would not wait.
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  RightClickIcon();
  ASSERT_TRUE(WaitForLog("Display popup")) << LogText();
  ASSERT_TRUE(WaitForMenus(1));
  ASSERT_TRUE(ChooseInMenu({"Up"}, "Quit")) << LogText();
  ASSERT_TRUE(WaitForLog("Backend Shutdown")) << LogText();
  EXPECT_FALSE(program->Wait(1s)) << "ended without waiting for a key";
  EXPECT_EQ(LogCount(kShutdown), 0);
  Xdotool({"windowactivate", "--sync", std::to_string(console)});
  Xdotool({"key", "--window", std::to_string(console), "space"});
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "a key press did not end it";
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(LogCount(kShutdown), 1);
  EXPECT_FALSE(RunningMarker());
}

// Started from a shell the program has its terminal as its console: "/d" opens no window and
// quitting waits for no key.
TEST_F(ProgramTest, StartedFromATerminalSlashDOpensNothingAndQuittingAwaitsNoKey) {
  auto program = Start({"/d"}, -1, {}, true);
  ASSERT_TRUE(WaitForLog(kBackendStarted)) << LogText();
  EXPECT_EQ(LogCount("Toggling Console"), 1) << LogText();
  EXPECT_EQ(screen->WindowTitled("Vantrell Debug Console"), 0u);
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "waits for a key in a terminal";
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(LogCount(kShutdown), 1);
}

TEST_F(ProgramTest, OnlyExactlySlashDOpensTheConsole) {
  for (const char* argument : {"/D", "-d", "/d2", "d"}) {
    SCOPED_TRACE(argument);
    const int runsBefore = LogCount(kBackendStarted);
    auto program = Start({argument});
    ASSERT_TRUE(WaitForLog(kBackendStarted, runsBefore + 1)) << LogText();
    ASSERT_TRUE(WaitForLog(kRunLoop, runsBefore + 1));
    EXPECT_EQ(screen->WindowTitled("Vantrell Debug Console"), 0u);
    EXPECT_EQ(LogCount("Toggling Console"), 0);
    program->Signal(SIGTERM);
    const std::optional<Ending> ended = program->Wait(60s);
    ASSERT_TRUE(ended) << "waits for a key although no console was opened";
    EXPECT_EQ(ended->code, 0);
  }
}

TEST_F(ProgramTest, WithStandardOutputAPipeWhoseReaderHasGoneItRunsOn) {
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  close(output[0]);  // nobody will ever read what it writes
  auto program = Start({}, output[1]);
  close(output[1]);
  ASSERT_TRUE(WaitForLog(kRunLoop)) << LogText();
  ASSERT_TRUE(WaitForLog(kBackendStarted)) << LogText();
  EXPECT_TRUE(program->Running());
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal;
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(LogCount(kShutdown), 1);
}

TEST_F(ProgramTest, LosingTheXServerEndsItWithAnErrorRecordAndKeepsTheSpool) {
  auto program = Start();
  ASSERT_TRUE(WaitForLog(kRunLoop)) << LogText();
  ASSERT_TRUE(WaitForLog(kBackendStarted)) << LogText();
  screen.reset();  // the test's own connection would go down with the server
  server.reset();
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "hangs without its display";
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal;
  EXPECT_EQ(ended->code, 2);
  EXPECT_EQ(LogCount("Lost the connection to the X server"), 1) << LogText();
  EXPECT_TRUE(fs::exists(configHome / "Vantrell" / "spool.db"));
}

TEST_F(ProgramTest, WithoutADisplayItEndsWithAnErrorRecordInsteadOfTheToolkitsOwnExit) {
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  Program program({VANTRELL_PROGRAM_PATH},
                  {"DISPLAY=", "XDG_CONFIG_HOME=" + configHome.string(),
                   "XDG_RUNTIME_DIR=" + (folder.path / "run").string(),
                   "VANTRELL_INSTALLATION=" + installation.string(),
                   "LSAN_OPTIONS=suppressions=" + (folder.path / "lsan.supp").string()},
                  output[1]);
  close(output[1]);
  const std::optional<Ending> ended = program.Wait(60s);
  const std::string said = TestProcess::ReadToEnd(output[0]);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 2) << said;
  EXPECT_EQ(TestProcess::Count(said, "[ERROR]"), 1) << said;
  EXPECT_EQ(TestProcess::Count(said, "The user interface cannot go on: "), 1) << said;
  // The single-instance lock lives in the application folder too; nothing else is made
  // before the display.
  if (fs::exists(configHome / "Vantrell")) {
    for (const auto& entry : fs::directory_iterator(configHome / "Vantrell"))
      EXPECT_EQ(entry.path().extension(), ".lock") << entry.path() << " made before the display";
  }
}

}  // namespace
}  // namespace Desktop
