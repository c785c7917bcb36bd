// A right click on the icon that the program reads late, while it is held up (stopped by a
// signal, or waiting for a slow start-up reply) and the pointer has moved on: the menu opens
// at the click point all the same, with the rows of the state the program is in by then.
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ProgramPathsFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

// How far the menu's bottom may sit off the click point: the toolkit lays a menu out by whole
// rows and frames.
constexpr int kTouch = 4;

// The process's state letter in /proc ('T' while stopped by a signal).
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class ProgramLateClickTest : public ProgramPathsTest {
 protected:
  // Right-clicks the icon while the program cannot read the click, then moves the pointer
  // well away from the icon; returns the click point.
  std::pair<int, int> ClickAndMoveAway() {
    const auto click = RightClickIcon();
    const Rect root = screen->Root();
    away = {root.width / 4, root.height / 4};
    Xdotool({"mousemove", "--sync", std::to_string(away.first), std::to_string(away.second)});
    return click;
  }

  // The popup that opens, checked against the click point: its bottom at the click's height
  // and its width across the click, however far the pointer is by then.
  void ExpectMenuAtTheClick(const std::pair<int, int>& click) {
    const unsigned long popup = WaitForPopup(60s);
    ASSERT_NE(popup, 0u) << "no menu\n" << LogText();
    const Rect menu = screen->OnScreen(popup);
    SCOPED_TRACE("menu " + std::to_string(menu.x) + "," + std::to_string(menu.y) + " " +
                 std::to_string(menu.width) + "x" + std::to_string(menu.height) + ", click " +
                 std::to_string(click.first) + "," + std::to_string(click.second) +
                 ", pointer " + std::to_string(away.first) + "," + std::to_string(away.second));
    EXPECT_NEAR(menu.y + menu.height, click.second, kTouch);
    EXPECT_LE(menu.x, click.first + 1);
    EXPECT_GE(menu.x + menu.width, click.first - 1);
  }

  // The top-level rows the last opened popup showed, as the program logs them.
  std::string LastPopupRows() const {
    const std::string text = LogText();
    const std::string mark = "Display popup: ";
    const size_t at = text.rfind(mark);
    if (at == std::string::npos) return {};
    return text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
  }

  std::pair<int, int> away;
};

// The program stopped for two seconds, as a busy machine holds it: the click waits unread.
TEST_F(ProgramLateClickTest, AClickReadAfterTheProgramWasStoppedOpensTheMenuAtTheClickPoint) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  WaitForIcon();

  program->Signal(SIGSTOP);
  ASSERT_TRUE(TestX::WaitUntil([&] { return ProcessState(program->Pid()) == 'T'; }, 10s));
  const auto stoppedAt = std::chrono::steady_clock::now();
  const auto click = ClickAndMoveAway();
  EXPECT_TRUE(screen->Popups().empty()) << "the menu opened while the program was stopped";
  std::this_thread::sleep_until(stoppedAt + 2s);
  program->Signal(SIGCONT);

  ExpectMenuAtTheClick(click);
  ASSERT_TRUE(WaitForLog("Display popup: ")) << LogText();
  const std::string rows = LastPopupRows();
  EXPECT_NE(rows.find("Signed in as Demo User"), std::string::npos) << rows;
  EXPECT_NE(rows.find("Sign out"), std::string::npos) << rows;

  Xdotool({"key", "Escape"});
  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));
}

// A stored sign-in whose validation answers slowly holds up the start; the user's details
// come later still. The click made during the wait opens the menu at the icon once the
// validation has succeeded, and the menu offers to sign out, not to sign in.
TEST_F(ProgramLateClickTest, AClickDuringASlowStartOpensTheMenuAtTheClickPointSignedIn) {
  {
    auto first = Start();
    ASSERT_TRUE(SignIn()) << LogText();
    ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
    first->Signal(SIGTERM);
    ASSERT_TRUE(first->Wait(60s));
  }
  auto validations = [&] {
    size_t count = 0;
    for (const auto& request : api->Requests()) count += request.path == "/api/v1/auth/validate";
    return count;
  };
  const size_t before = validations();
  Testing::FakeApiServer::Reply valid;
  valid.body = "{\"success\":true}";
  valid.delay = 4s;
  api->Enqueue("/auth/validate", valid);
  const Testing::FakeApiServer::Account& account = api->DemoAccount();
  Testing::FakeApiServer::Reply details;
  details.body = "{\"id\":" + std::to_string(account.user_id) + ",\"name\":\"" + account.name +
                 "\",\"email\":\"" + account.email + "\"}";
  details.delay = 8s;
  api->Enqueue("/auth/info", details);

  auto program = Start();
  ASSERT_TRUE(TestX::WaitUntil([&] { return validations() > before; }, 60s)) << LogText();
  WaitForIcon();
  const auto click = ClickAndMoveAway();
  EXPECT_TRUE(screen->Popups().empty()) << "the menu opened before the validation's answer";

  ExpectMenuAtTheClick(click);
  ASSERT_TRUE(WaitForLog("Display popup: ")) << LogText();
  const std::string rows = LastPopupRows();
  EXPECT_NE(rows.find("Sign out"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("Sign in"), std::string::npos) << rows;
  EXPECT_EQ(LogCount("Notify: Signed in as"), 1) << "the user's details came before the menu";

  // Once the details have come, the next menu names the user.
  ASSERT_TRUE(PressInMenu("Escape"));
  ASSERT_TRUE(WaitForLog("Notify: Signed in as", 2)) << LogText();
  const int popups = LogCount("Display popup: ");
  ASSERT_NE(OpenMenu(), 0u);
  ASSERT_TRUE(WaitForLog("Display popup: ", popups + 1)) << LogText();
  EXPECT_NE(LastPopupRows().find("Signed in as Demo User"), std::string::npos) << LastPopupRows();
  Xdotool({"key", "Escape"});
  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));
}

}  // namespace
}  // namespace Desktop
