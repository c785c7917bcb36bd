// A right click on the icon that the program reads late, on two monitors of different sizes:
// while the program is stopped the pointer goes over to the other monitor, and the menu opens
// at the click point all the same, whole on the monitor of the icon.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramPathsFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

// How far the menu's bottom may sit off the click point: the toolkit lays a menu out by whole
// rows and frames.
constexpr int kTouch = 4;

struct Layout {
  const char* name;
  std::vector<TestX::MonitorRect> monitors;  // the first is the primary one
  int trayMonitor;  // where the tray is, at the right; the pointer goes to the other monitor
  bool atTheTop = false;  // the tray at the top of its monitor, else at the bottom
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// The process's state letter in /proc ('T' while stopped by a signal).
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool Inside(const Rect& r, const TestX::MonitorRect& m) {
  return r.x >= m.x && r.y >= m.y && r.x + r.width <= m.x + m.width &&
         r.y + r.height <= m.y + m.height;
}

class ProgramLateClickMonitorsTest : public ProgramPathsTest,
                                     public ::testing::WithParamInterface<Layout> {
 protected:
  std::unique_ptr<TestX::XServer> StartServer() const override {
    return TestX::XServer::StartXorgDummy(GetParam().monitors);
  }
  TrayPanel Panel() override {
    return {{"trayer", "--edge", GetParam().atTheTop ? "top" : "bottom", "--align", "right",
             "--widthtype", "request", "--height", "32", "--SetDockType", "false", "--monitor",
             std::to_string(GetParam().trayMonitor)},
            "trayer"};
  }
};

TEST_P(ProgramLateClickMonitorsTest, TheMenuOpensAtTheClickPointOnTheIconsMonitor) {
  const Layout& layout = GetParam();
  const TestX::MonitorRect& home = layout.monitors[layout.trayMonitor];
  const TestX::MonitorRect& other = layout.monitors[1 - layout.trayMonitor];
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  const Rect icon = screen->OnScreen(WaitForIcon());
  ASSERT_TRUE(Inside(icon, home)) << "the tray is not on the monitor it was started on: icon "
                                  << icon.x << "," << icon.y;

  program->Signal(SIGSTOP);
  ASSERT_TRUE(TestX::WaitUntil([&] { return ProcessState(program->Pid()) == 'T'; }, 10s));
  const auto stoppedAt = std::chrono::steady_clock::now();
  const auto click = RightClickIcon();
  const std::pair<int, int> away{other.x + other.width / 2, other.y + other.height / 2};
  Xdotool({"mousemove", "--sync", std::to_string(away.first), std::to_string(away.second)});
  std::this_thread::sleep_until(stoppedAt + 2s);
  program->Signal(SIGCONT);

  const unsigned long popup = WaitForPopup(60s);
  ASSERT_NE(popup, 0u) << "no menu\n" << LogText();
  const Rect menu = screen->OnScreen(popup);
  std::cout << layout.name << ": click " << click.first << "," << click.second << "; pointer "
            << away.first << "," << away.second << "; menu " << menu.x << "," << menu.y << " "
            << menu.width << "x" << menu.height << "\n";
  if (layout.atTheTop) {
    EXPECT_NEAR(menu.y, click.second, kTouch) << "the menu's top is off the click";
  } else {
    EXPECT_NEAR(menu.y + menu.height, click.second, kTouch) << "the menu's bottom is off the click";
  }
  EXPECT_LE(menu.x, click.first + 1) << "the menu is right of the click";
  EXPECT_GE(menu.x + menu.width, click.first - 1) << "the menu is left of the click";
  EXPECT_TRUE(Inside(menu, home)) << "the menu is not whole on the icon's monitor";

  Xdotool({"key", "Escape"});
  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));
}

// Side by side, the larger monitor right of the smaller one and taller than it; the tray at
// the bottom of either, or at the top of the larger one, where the menu opens below the click.
INSTANTIATE_TEST_SUITE_P(
    Monitors, ProgramLateClickMonitorsTest,
    ::testing::Values(
        Layout{"TrayOnTheLargerMonitor", {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}}, 1},
        Layout{"TrayOnTheSmallerMonitor", {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}}, 0},
        Layout{"TrayAtTheTopOfTheLargerMonitor", {{0, 0, 1280, 1024}, {1280, 0, 1920, 1080}}, 1,
               true}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Desktop
