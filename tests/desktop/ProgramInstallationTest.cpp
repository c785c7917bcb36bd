// An installation file that cannot be used, in the running program: one status window that
// names the file and the reason (read back from the record the window writes), never the
// version check's message, no request to the server, and the exit code of its own after Ok or
// a stop signal.
#include <sys/stat.h>

#include <csignal>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ProgramPathsFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

const char* const kStatusWindow = "Client Status";
constexpr int kInstallationUnusableExitCode = 3;
// The Ok button's centre: 35 px in from its left edge at 395, 33 px above the window's bottom
// (the window grows with its message, the buttons staying at its foot).
constexpr int kOkX = 395 + 35, kOkFromBottom = 150 - (105 + 12);

class ProgramInstallationTest : public ProgramPathsTest {};

TEST_F(ProgramInstallationTest, AFileThatCannotBeUsedIsToldAndTheClientEndsWithItsOwnCode) {
  const struct Case {
    const char* name;
    void (*make)(const boost::filesystem::path&);
    const char* reason;
    bool stopSignal;  // closed by SIGTERM instead of Ok
  } cases[] = {
      {"a folder",
       [](const boost::filesystem::path& p) { boost::filesystem::create_directory(p); },
       "It is a folder, not a regular file", false},
      // Without a writer: opened with a blocking open, the program would never get this far.
      {"a named pipe",
       [](const boost::filesystem::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); },
       "It is a named pipe, not a regular file", true},
      {"100,000 nested lists",
       [](const boost::filesystem::path& p) {
         TestProcess::WriteFile(p, std::string(100000, '['));
       },
       "It is nested deeper than 32 levels (line 1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(installation);
    c.make(installation);
    const std::string message = "Installation message: The installation file cannot be used:\n" +
                                installation.string() + "\n" + c.reason +
                                ".\nThe administrator must mend it before Vantrell can run.";
    const int before = LogCount(message);
    auto program = Start();
    unsigned long window = 0;
    TestX::WaitUntil([&] { return (window = screen->WindowTitled(kStatusWindow)) != 0; }, 60s);
    ASSERT_NE(window, 0u) << LogText();
    ASSERT_TRUE(WaitForLog(message, before + 1)) << LogText();
    EXPECT_EQ(LogCount("You must install the latest"), 0) << LogText();
    EXPECT_EQ(LogCount("Unknown Client Information"), 0) << LogText();
    if (c.stopSignal) {
      program->Signal(SIGTERM);
    } else {
      const Rect r = screen->OnScreen(window);
      ClickIn(window, kOkX, r.height - kOkFromBottom);
    }
    const std::optional<Ending> ended = program->Wait(60s);
    ASSERT_TRUE(ended) << "still running after the window";
    EXPECT_TRUE(ended->exited && ended->code == kInstallationUnusableExitCode)
        << "code " << ended->code << " signal " << ended->signal;
    EXPECT_EQ(screen->WindowTitled(kStatusWindow), 0u);
    EXPECT_FALSE(RunningMarker());
    EXPECT_TRUE(api->Requests().empty()) << "a request without installation settings";
  }
}

}  // namespace
}  // namespace Desktop
