// The menu's "Toggle Debug Console" row in the running program: chosen once it opens the
// console window, chosen again it closes it.
#include <signal.h>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

const char* const kConsole = "Vantrell Debug Console";

class ProgramConsoleRowTest : public ProgramTest {
 protected:
  // Preferences is the third row from the bottom; highlighted, it opens its submenu, whose
  // first row is the console's.
  void ChooseConsoleRow() {
    const int popups = LogCount("Display popup");
    const int clicks = LogCount("Clicked: Toggle Debug Console");
    RightClickIcon();
    ASSERT_TRUE(WaitForLog("Display popup", popups + 1)) << LogText();
    ASSERT_TRUE(WaitForMenus(1));
    for (int up = 0; up < 3; ++up) ASSERT_TRUE(PressInMenu("Up"));
    ASSERT_TRUE(WaitForMenus(2)) << "the Preferences submenu did not open";
    ASSERT_TRUE(PressInMenu("Right"));
    ASSERT_EQ(Menus().size(), 2u);
    EXPECT_GE(Menus().back().second.highlighted, 0) << "nothing highlighted in the submenu";
    ASSERT_TRUE(PressInMenu("Return"));
    ASSERT_TRUE(WaitForLog("Clicked: Toggle Debug Console", clicks + 1)) << LogText();
  }
};

TEST_F(ProgramConsoleRowTest, TheRowOpensTheConsoleAndClosesItAgain) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  EXPECT_EQ(screen->WindowTitled(kConsole), 0u);

  ASSERT_NO_FATAL_FAILURE(ChooseConsoleRow());
  EXPECT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(kConsole) != 0; }, 60s))
      << "no console after the first choice";
  EXPECT_EQ(LogCount("Toggling Console"), 1);

  ASSERT_NO_FATAL_FAILURE(ChooseConsoleRow());
  EXPECT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(kConsole) == 0; }, 60s))
      << "the console stayed after the second choice";
  EXPECT_EQ(LogCount("Toggling Console"), 2);
  EXPECT_TRUE(program->Running());

  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited && ended->code == 0) << "signal " << ended->signal;
}

}  // namespace
}  // namespace Desktop
