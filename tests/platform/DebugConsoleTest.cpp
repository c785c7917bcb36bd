// The debug console on a real X server: toggling opens a window whose first line is
// "Console Allocated" and which shows the log, toggling again closes it and a third time opens
// a new one; a program with its own terminal opens nothing; at exit it waits for a key; without
// xterm the toggle logs an Error record and the program runs on. Each case is a child process,
// as the console belongs to the whole process.
#include "platforms/win32/DebugConsole.hpp"

#include <atomic>
#include <sstream>
#include <thread>

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"
#include "XServerFixture.hpp"
#include "backend/Log.hpp"

namespace {

using TestProcess::Report;
using TestProcess::Result;

const char TITLE[] = "Vantrell Debug Console";

class DebugConsoleTest : public TestX::XServerTest {
 protected:
  void SetUp() override {
    TestX::XServerTest::SetUp();
    UseLog(first);
  }

  // From now on the xterms that open copy what they show into `log`.
  void UseLog(const boost::filesystem::path& log) {
    const boost::filesystem::path resources = log.string() + ".resources";
    TestProcess::WriteFile(resources, "XTerm*logging: true\nXTerm*logFile: " + log.string() +
                                          "\nXTerm*allowSendEvents: true\n");
    setenv("XENVIRONMENT", resources.c_str(), 1);
  }

  int Windows() {
    std::string output;
    server->Run({"xdotool", "search", "--name", TITLE}, &output);
    std::istringstream in(output);
    int count = 0;
    for (unsigned long id; in >> id;) ++count;
    return count;
  }

  static std::string Shown(const boost::filesystem::path& log) {
    std::string text = TestProcess::ReadFile(log);
    boost::algorithm::replace_all(text, "\r\n", "\n");
    return text;
  }

  TestProcess::TempFolder folder;
  const boost::filesystem::path first = folder.path / "first.log";
  const boost::filesystem::path second = folder.path / "second.log";
};

TEST_F(DebugConsoleTest, TogglingOpensAConsoleThatShowsTheLogAndClosesItAgain) {
  const Result result = TestProcess::Run([&](int report) {
    Log::SetLevel(Log::Error);
    DebugConsole::ToggleConsole();
    Report(report, "debug records " + std::to_string(Log::IsEnabled(Log::Debug)));
    Report(report, "shown " + std::to_string(DebugConsole::HasConsoleWindow()));
    Report(report, "windows " + std::to_string(Windows()));
    LOG_INFO("a record in the console");
    // What xterm has not read by the time it is closed is not shown; the test waits for it.
    TestX::WaitUntil([&] { return Shown(first).find("a record in the console") != std::string::npos; });
    DebugConsole::ToggleConsole();
    Report(report, "shown " + std::to_string(DebugConsole::HasConsoleWindow()));
    LOG_INFO("a record after the console");

    UseLog(second);
    DebugConsole::ToggleConsole();
    Report(report, "shown " + std::to_string(DebugConsole::HasConsoleWindow()));
    LOG_INFO("a record in the second console");
    TestX::WaitUntil([&] { return Shown(second).find("in the second console") != std::string::npos; });
    DebugConsole::ToggleConsole();
    return 0;
  });
  ASSERT_EQ(result.code, 0) << result.output;
  const size_t opened = result.output.find("debug records 1\nshown 1\nwindows 1\nshown 0\n");
  EXPECT_NE(opened, std::string::npos) << result.output;
  EXPECT_NE(result.output.find("shown 1\n", opened + 40), std::string::npos) << result.output;
  EXPECT_TRUE(TestX::WaitUntil([&] { return Windows() == 0; }));

  const std::string shown = Shown(first);
  EXPECT_EQ(shown.compare(0, 18, "Console Allocated\n"), 0) << shown;
  EXPECT_NE(shown.find("] DebugConsoleTest.cpp:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a record in the console\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("a record after the console"), std::string::npos) << shown;
  EXPECT_NE(result.output.find("a record after the console"), std::string::npos);
  const std::string again = Shown(second);
  EXPECT_EQ(again.compare(0, 18, "Console Allocated\n"), 0) << again;
  EXPECT_NE(again.find("a record in the second console\n"), std::string::npos) << again;
}

TEST_F(DebugConsoleTest, AProgramStartedWithATerminalOpensNothing) {
  const Result result = TestProcess::Run([&](int report) {
    if (TestProcess::AttachTerminal() < 0) return 2;
    DebugConsole::ToggleConsole();
    DebugConsole::PressAnyKeyToClose();
    Report(report, "console app " + std::to_string(DebugConsole::IsConsoleApp()));
    Report(report, "shown " + std::to_string(DebugConsole::HasConsoleWindow()));
    Report(report, "windows " + std::to_string(Windows()));
    return 0;
  });
  ASSERT_EQ(result.code, 0) << result.output;
  EXPECT_NE(result.output.find("Toggling Console\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("console app 1\nshown 0\nwindows 0\n"), std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("Press any key"), std::string::npos);
}

TEST_F(DebugConsoleTest, AtExitAConsoleTheProgramOpenedWaitsForAKey) {
  const Result result = TestProcess::Run([&](int report) {
    DebugConsole::ToggleConsole();
    std::atomic<bool> closed{false};
    std::thread typist([&] {
      while (!closed) {
        // xdotool's complaints would land in the console, which is standard error now.
        server->Run({"sh", "-c",
                     std::string("xdotool search --name '") + TITLE + "' key --window %@ a 2>/dev/null"});
        usleep(100 * 1000);
      }
    });
    DebugConsole::PressAnyKeyToClose();
    closed = true;
    typist.join();
    DebugConsole::ToggleConsole();
    Report(report, "closed");
    return 0;
  }, {true, std::chrono::seconds(60)});
  ASSERT_EQ(result.code, 0) << result.output;
  EXPECT_NE(result.output.find("closed"), std::string::npos);
  const std::string shown = Shown(first);
  EXPECT_EQ(shown.rfind("Console Allocated\n\n\nPress any key to close.", 0), 0u) << shown;
}

TEST(DebugConsoleWithoutXtermTest, TheToggleLogsAnErrorAndTheProgramRunsOn) {
  TestProcess::TempFolder empty;
  const Result result = TestProcess::Run([&](int report) {
    setenv("PATH", empty.path.c_str(), 1);
    DebugConsole::ToggleConsole();
    Report(report, "shown " + std::to_string(DebugConsole::HasConsoleWindow()));
    LOG_INFO("running on");
    return 0;
  });
  ASSERT_EQ(result.code, 0) << result.output;
  EXPECT_NE(result.output.find(
                "[ERROR]"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Cannot open the debug console: cannot start xterm: No such file "
                               "or directory\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("shown 0"), std::string::npos);
  EXPECT_NE(result.output.find("running on"), std::string::npos);
}

}  // namespace
