// The program's icon in the tray as its user meets it: the picture and tooltip of each state,
// the menu that a right click opens above the click point, a project chosen there, and clicks
// while a dialog is open.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

// Light pixels at the popup's left edge, inside the frame, where the toolkit draws a marked
// row's check box (light inside); plain rows have only the menu's grey and their black text
// there. Dividers are light lines across the whole popup and do not count.
int CheckBoxPixels(const Screen& screen, unsigned long popup) {
  const Rect r = screen.OnScreen(popup);
  const std::vector<uint32_t> pixels = screen.Pixels(popup);
  int white = 0;
  auto isLight = [&](int x, int y) {
    const uint32_t p = pixels[static_cast<size_t>(y) * r.width + x];
    return std::min({(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff}) >= 0xd8;
  };
  for (int y = 3; y < r.height - 3; ++y) {
    if (isLight(r.width / 2, y)) continue;
    for (int x = 3; x < std::min(24, r.width); ++x)
      if (isLight(x, y)) ++white;
  }
  return white;
}

class ProgramTrayTest : public ProgramTest {
 protected:
  // Rests the pointer on the icon until its tooltip reads `text`; the shown text, else.
  std::string TooltipAfterRest(const std::string& text) {
    const Rect r = screen->OnScreen(WaitForIcon());
    Xdotool({"mousemove", std::to_string(r.x + r.width / 2), std::to_string(r.y + r.height / 2)});
    std::string shown;
    TestX::WaitUntil([&] { return (shown = screen->Tooltip()) == text; }, 30s);
    Xdotool({"mousemove", "600", "300"});  // away again, for the next rest
    return shown;
  }

  bool IconIs(const std::string& colour) {
    return TestX::WaitUntil([&] { return screen->IconColour(WaitForIcon()) == colour; }, 30s);
  }

  void Quit(Program& program) {
    program.Signal(SIGTERM);
    ASSERT_TRUE(program.Wait(60s));
  }
};

TEST_F(ProgramTrayTest, TheIconShowsEachStateWithItsPictureAndTooltip) {
  auto program = Start();
  ASSERT_NE(WaitForIcon(), 0u) << "the icon did not dock";
  EXPECT_TRUE(IconIs("red")) << screen->IconColour(WaitForIcon());
  EXPECT_EQ(TooltipAfterRest("Not Signed In"), "Not Signed In");
  EXPECT_EQ(screen->TrayIconCount(), 1);

  ASSERT_TRUE(SignIn()) << LogText();
  EXPECT_TRUE(IconIs("grey")) << screen->IconColour(WaitForIcon());
  EXPECT_EQ(TooltipAfterRest("Idle"), "Idle");
  // The sign-in's balloon, as the desktop's notification.
  ASSERT_TRUE(WaitForLog("Notify: Signed in as Demo User")) << LogText();
  std::vector<TestX::ShownNotification> shown;
  ASSERT_TRUE(TestX::WaitUntil([&] { return !(shown = notifications->CloseAllAndReadHistory()).empty(); }, 30s));
  EXPECT_EQ(shown.front().body, "Signed in as Demo User");

  // Tracking, from the menu's first project row.
  ASSERT_TRUE(WaitForLog("Notify: ")) << LogText();
  ASSERT_NE(OpenMenu(), 0u);
  ASSERT_TRUE(ChooseInMenu({"Down"}, "Vantrell Client")) << LogText();
  EXPECT_TRUE(IconIs("green")) << screen->IconColour(WaitForIcon());
  EXPECT_EQ(TooltipAfterRest("Active : Vantrell Client"), "Active : Vantrell Client");
  Quit(*program);
  EXPECT_EQ(screen->TrayIconCount(), 0) << "the icon stayed after the end";
}

TEST_F(ProgramTrayTest, ARightClickOpensTheMenuAboveTheClickPointAndAChosenProjectIsMarkedNextTime) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: ")) << LogText();
  std::pair<int, int> click;
  const unsigned long popup = OpenMenu(&click);
  ASSERT_NE(popup, 0u) << "no menu" << LogText().substr(LogText().size() > 3000 ? LogText().size() - 3000 : 0);
  const Rect before = screen->OnScreen(popup);
  // Its bottom edge at the click point, as the Windows menu aligns to it.
  EXPECT_LT(before.y, click.second);
  EXPECT_NEAR(before.y + before.height, click.second, 4)
      << "menu at " << before.y << "+" << before.height << ", click at " << click.second;
  EXPECT_LE(before.x, click.first + 4);
  ASSERT_TRUE(WaitForLog("Display popup")) << LogText();
  EXPECT_EQ(CheckBoxPixels(*screen, popup), 0) << "a row is marked before any was chosen";

  ASSERT_TRUE(ChooseInMenu({"Down"}, "Vantrell Client")) << LogText();
  EXPECT_TRUE(IconIs("green"));

  // The next popup: the chosen row now carries the check mark (its first row is now the one
  // that stops tracking, so the project row is two steps down).
  const unsigned long again = OpenMenu();
  ASSERT_NE(again, 0u);
  const Rect after = screen->OnScreen(again);
  EXPECT_NEAR(after.y + after.height, click.second, 4);
  EXPECT_TRUE(TestX::WaitUntil([&] { return CheckBoxPixels(*screen, again) > 40; }, 10s))
      << "no row is marked: " << CheckBoxPixels(*screen, again);
  ASSERT_TRUE(WaitForLog("Display popup", 2));
  // Choosing the marked row again keeps the project tracked.
  ASSERT_TRUE(ChooseInMenu({"Down", "Down"}, "Vantrell Client")) << LogText();
  Quit(*program);
}

TEST_F(ProgramTrayTest, AClickWhileADialogIsOpenRaisesTheDialogAndOpensNoMenu) {
  auto program = Start();
  unsigned long dialog = 0;
  ASSERT_TRUE(TestX::WaitUntil([&] { return (dialog = screen->WindowTitled("Sign in to Vantrell")) != 0; }, 60s));
  // Another window in front of the dialog, as the user was busy elsewhere.
  TestX::ChildProcess front({"xterm", "-title", "in front", "-geometry", "120x40+0+0"},
                            {{"DISPLAY", server->Display()}}, (folder.path / "xterm.log").string());
  unsigned long frontWindow = 0;
  ASSERT_TRUE(TestX::WaitUntil([&] { return (frontWindow = screen->WindowTitled("in front")) != 0; }, 60s));
  Xdotool({"windowactivate", "--sync", std::to_string(frontWindow)});
  for (int button : {3, 1}) {
    SCOPED_TRACE(button);
    const Rect r = screen->OnScreen(WaitForIcon());
    Xdotool({"mousemove", std::to_string(r.x + r.width / 2), std::to_string(r.y + r.height / 2)});
    Xdotool({"click", std::to_string(button)});
    EXPECT_TRUE(TestX::WaitUntil([&] { return screen->TopLevel(screen->ActiveWindow()) == screen->TopLevel(dialog); }, 30s));
    EXPECT_TRUE(screen->Popups().empty()) << "a menu opened over the dialog";
    Xdotool({"windowactivate", "--sync", std::to_string(frontWindow)});
  }
  EXPECT_EQ(LogCount("Display popup"), 0);
  Quit(*program);
}

// The session ends while the user has the menu or a dialog open: the program still takes the
// Quit path at once.
TEST_F(ProgramTrayTest, AStopSignalWhileTheMenuIsOpenStillEndsItCleanly) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: ")) << LogText();
  ASSERT_NE(OpenMenu(), 0u);
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "the open menu held the program";
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal << "\n"
                             << LogText().substr(LogText().size() > 2500 ? LogText().size() - 2500 : 0);
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(RunningMarker());
  EXPECT_EQ(LogCount("Clicked: "), 0) << "closing the menu ran a command";
}

}  // namespace
}  // namespace Desktop
