// The menu steps of scripts/demo-lib.sh, which the demo and the process bench walk the running
// program with: a row in the Preferences submenu is reached by keys, each pressed once the
// menu shows what the key before it did, and the program runs that row and no other.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

// Sources the library into a shell on the test's desktop and runs `steps` there, the program's
// log as the library's `log` and its process as `pid`; the shell's exit code.
int RunDemoSteps(const TestX::XServer& server, const boost::filesystem::path& log, pid_t pid,
                 const std::string& steps) {
  const std::string script = std::string("set -euo pipefail\n") +
                             "source \"$0\"\n"
                             "fail() { echo \"demo-lib: $1\" >&2; exit 1; }\n"
                             "log=$1 pid=$2\n" +
                             steps + "\n";
  return server.Run({"bash", "-c", script, VANTRELL_SOURCE_DIR "/scripts/demo-lib.sh",
                     log.string(), std::to_string(pid)});
}

class DemoScriptMenuTest : public ProgramTest {};

TEST_F(DemoScriptMenuTest, ChooseReachesASubmenuRowKeyByKey) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  // Preferences is the third row from the bottom; highlighted, it opens its submenu, whose
  // first row is the console's. The program is held for two seconds once the menu is open, as
  // a busy machine holds it: keys sent meanwhile arrive together and are read before the
  // submenu opens, Right then does nothing and Return runs a row of the main menu.
  for (const char* state : {"opens", "closes"}) {
    SCOPED_TRACE(std::string("the console ") + state);
    const int consoles = LogCount("Toggling Console");
    const int clicks = LogCount("Clicked: ");
    const int steps = RunDemoSteps(*server, LogFile(), program->Pid(),
                                   "open_menu\n"
                                   "kill -STOP \"$pid\"\n"
                                   "(sleep 2; kill -CONT \"$pid\") &\n"
                                   "choose \"Toggle Debug Console\" Up Up Up Right\n"
                                   "wait");
    program->Signal(SIGCONT);
    ASSERT_EQ(steps, 0) << LogText();
    EXPECT_EQ(LogCount("Clicked: "), clicks + 1) << "another row ran too:\n" << LogText();
    EXPECT_TRUE(WaitForLog("Toggling Console", consoles + 1)) << LogText();
    EXPECT_TRUE(TestX::WaitUntil([&] { return screen->Popups().empty(); }, 30s));
  }
  EXPECT_TRUE(program->Running());
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited && ended->code == 0) << "signal " << ended->signal;
}

}  // namespace
}  // namespace Desktop
