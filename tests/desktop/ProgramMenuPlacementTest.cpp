// Where the tray menu opens on panels at each edge of the screen, 16 to 64 pixels thick, of
// four kinds, those that reserve their room (the work area leaves them out) and those that do
// not: its edge nearest the panel touches the click point on the icon, the whole menu is on
// the screen, and it stays put while the pointer goes over its rows.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

enum class Edge { Bottom, Top, Left, Right };

struct Placement {
  const char* name;
  const char* manager;  // "trayer", "tint2", "lxpanel" or "xfce4-panel"
  Edge edge;
  int thickness = 30;  // the panel, in pixels across
};

// Failures name the case, not its bytes.
void PrintTo(const Placement& placement, std::ostream* out) { *out << placement.name; }

// A click point may sit this far off the edge it touches: the toolkit lays a menu out by whole
// rows and frames.
constexpr int kTouch = 4;

const char* EdgeName(Edge edge) {
  return edge == Edge::Bottom ? "bottom" : edge == Edge::Top ? "top" : edge == Edge::Left ? "left"
                                                                                        : "right";
}

// Whether the menu shows the row on the screen's line `y` selected: most of that line inside
// the frame is of the selection's dark blue.
bool Selected(const Screen& screen, unsigned long popup, int y) {
  const Rect r = screen.OnScreen(popup);
  if (y < r.y || y >= r.y + r.height) return false;
  const std::vector<uint32_t> pixels = screen.Pixels(popup);
  if (pixels.size() != static_cast<size_t>(r.width) * r.height) return false;
  int blue = 0;
  for (int x = 0; x < r.width; ++x) {
    const uint32_t p = pixels[static_cast<size_t>(y - r.y) * r.width + x];
    if (((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) >= 0x60) ++blue;
  }
  return blue * 2 > r.width;
}

// The desktop with the panel of the case; each kind of panel is a suite of its own, so that
// each runs within a test's time.
class MenuPlacement : public ProgramTest, public ::testing::WithParamInterface<Placement> {
 protected:
  // Opens the menu from the icon and checks where it is, and that it stays there.
  void ExpectTheMenuAtTheIcon();

  TrayPanel Panel() override {
    const Placement& placement = GetParam();
    const std::string manager = placement.manager;
    const std::string thickness = std::to_string(placement.thickness);
    const std::string icons = std::to_string(std::min(24, placement.thickness - 2));
    if (manager == "trayer") {
      // trayer reserves no room: the work area stays the whole screen.
      return {{"trayer", "--edge", EdgeName(placement.edge), "--align", "right", "--widthtype",
               "request", "--height", thickness, "--SetDockType", "false"},
              "trayer"};
    }
    if (manager == "lxpanel") {
      // A panel of the tray alone, in a profile of the test's own.
      const auto config = folder.path / "panel-config";
      boost::filesystem::create_directories(config / "lxpanel" / "vantrell" / "panels");
      TestProcess::WriteFile(config / "lxpanel" / "vantrell" / "panels" / "panel",
                             std::string("Global {\n  edge=") + EdgeName(placement.edge) +
                                 "\n  align=right\n  widthtype=request\n  height=" + thickness +
                                 "\n  iconsize=" + icons +
                                 "\n  setdocktype=1\n  setpartialstrut=1\n  autohide=0\n}\n"
                                 "Plugin {\n  type=tray\n}\n");
      return {{"env", "XDG_CONFIG_HOME=" + config.string(), "NO_AT_BRIDGE=1", "lxpanel",
               "--profile", "vantrell"},
              "lxpanel"};
    }
    if (manager == "xfce4-panel") {
      // A panel of the tray alone. The panel reads its settings from the settings daemon on
      // the session bus, which the private bus does not start on demand: it is started first,
      // from a folder of the test's own, and the panel once the daemon answers; both end
      // with the command.
      const auto config = folder.path / "panel-config";
      const auto channels = config / "xfce4" / "xfconf" / "xfce-perchannel-xml";
      boost::filesystem::create_directories(channels);
      // Snap positions: 2 top right, 3 right centre, 4 bottom right, 7 left centre.
      const char* position = placement.edge == Edge::Bottom ? "p=4;x=0;y=0"
                             : placement.edge == Edge::Top  ? "p=2;x=0;y=0"
                             : placement.edge == Edge::Left ? "p=7;x=0;y=0"
                                                            : "p=3;x=0;y=0";
      const bool vertical = placement.edge == Edge::Left || placement.edge == Edge::Right;
      TestProcess::WriteFile(
          channels / "xfce4-panel.xml",
          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
                      " <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
                      " <property name=\"panels\" type=\"array\">\n"
                      "  <value type=\"int\" value=\"1\"/>\n"
                      "  <property name=\"panel-1\" type=\"empty\">\n"
                      "   <property name=\"position\" type=\"string\" value=\"") +
              position +
              "\"/>\n"
              "   <property name=\"mode\" type=\"uint\" value=\"" + (vertical ? "1" : "0") +
              "\"/>\n"
              "   <property name=\"length\" type=\"uint\" value=\"10\"/>\n"
              "   <property name=\"position-locked\" type=\"bool\" value=\"true\"/>\n"
              "   <property name=\"size\" type=\"uint\" value=\"" + thickness + "\"/>\n"
              "   <property name=\"plugin-ids\" type=\"array\">\n"
              "    <value type=\"int\" value=\"1\"/>\n"
              "   </property>\n"
              "  </property>\n"
              " </property>\n"
              " <property name=\"plugins\" type=\"empty\">\n"
              "  <property name=\"plugin-1\" type=\"string\" value=\"systray\">\n"
              "   <property name=\"icon-size\" type=\"int\" value=\"" + icons + "\"/>\n"
              "  </property>\n"
              " </property>\n"
              "</channel>\n");
      const std::string script =
          "trap 'trap - TERM; kill 0' TERM\n"
          "for daemon in /usr/lib/*/xfce4/xfconf/xfconfd /usr/lib/xfce4/xfconf/xfconfd; do\n"
          "  [ -x \"$daemon\" ] && break\n"
          "done\n"
          "\"$daemon\" &\n"
          "tries=0\n"
          "until xfconf-query -c xfce4-panel -p /configver >/dev/null 2>&1; do\n"
          "  tries=$((tries + 1)); [ $tries -gt 600 ] && exit 1; sleep 0.1\n"
          "done\n"
          "xfce4-panel --disable-wm-check &\n"
          "wait\n";
      return {{"env", "XDG_CONFIG_HOME=" + config.string(), "NO_AT_BRIDGE=1", "sh", "-c", script},
              "xfce4-panel"};
    }
    // A panel of the tray alone that keeps its room from other windows; its icons are 24
    // pixels, or less where the panel is thinner.
    const char* position = placement.edge == Edge::Bottom ? "bottom right horizontal"
                           : placement.edge == Edge::Top  ? "top right horizontal"
                           : placement.edge == Edge::Left ? "center left vertical"
                                                          : "center right vertical";
    const auto config = folder.path / "tint2rc";
    TestProcess::WriteFile(config, std::string("panel_items = S\n") +
                                       "panel_position = " + position + "\n" +
                                       "panel_size = 120 " + thickness + "\n"
                                       "panel_layer = top\n"
                                       "strut_policy = follow_size\n"
                                       "autohide = 0\n"
                                       "wm_menu = 0\n"
                                       "systray_padding = 2 2 2\n"
                                       "systray_icon_size = 24\n");
    return {{"tint2", "-c", config.string()}, "tint2"};
  }
};

// The rows the last opened popup showed, as the program logs them.
int LoggedRows(const std::string& log) {
  const std::string mark = "Display popup: ";
  const size_t at = log.rfind(mark);
  if (at == std::string::npos) return 0;
  const std::string rows = log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
  int count = 1;
  for (size_t next = rows.find("; "); next != std::string::npos; next = rows.find("; ", next + 2))
    ++count;
  return count;
}

void MenuPlacement::ExpectTheMenuAtTheIcon() {
  const Placement& placement = GetParam();
  const bool reserves = std::string(placement.manager) != "trayer";
  const Rect root = screen->Root();
  // The window manager takes a reserving panel's room out of the work area once it sees it.
  Rect work;
  ASSERT_TRUE(TestX::WaitUntil([&] {
    work = screen->WorkArea();
    const bool whole = work.x == 0 && work.y == 0 && work.width == root.width &&
                       work.height == root.height;
    return whole != reserves;
  }, 60s)) << "work area " << work.x << "," << work.y << " " << work.width << "x" << work.height;

  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: ")) << LogText();
  std::pair<int, int> click;
  const unsigned long popup = OpenMenu(&click);
  ASSERT_NE(popup, 0u) << "no menu";
  const Rect menu = screen->OnScreen(popup);
  const Rect icon = screen->OnScreen(WaitForIcon());
  const int right = menu.x + menu.width, bottom = menu.y + menu.height;
  std::cout << placement.name << ": work area " << work.x << "," << work.y << " " << work.width
            << "x" << work.height << "; icon " << icon.x << "," << icon.y << " " << icon.width
            << "x" << icon.height << "; click " << click.first << "," << click.second << "; menu "
            << menu.x << "," << menu.y << " " << menu.width << "x" << menu.height << "\n";

  EXPECT_GE(menu.x, 0);
  EXPECT_GE(menu.y, 0);
  EXPECT_LE(right, root.width);
  EXPECT_LE(bottom, root.height);

  // The menu's edge that faces the panel and the click point on that side, measured towards
  // the work area: that edge is at the click point, never back over it, whatever room the
  // panel leaves between its icons and its inner edge.
  int facing = 0, clicked = 0, along = 0, from = 0, to = 0;
  switch (placement.edge) {
    case Edge::Bottom:
      facing = -bottom, clicked = -click.second, along = click.first, from = menu.x, to = right;
      break;
    case Edge::Top:
      facing = menu.y, clicked = click.second, along = click.first, from = menu.x, to = right;
      break;
    case Edge::Left:
      facing = menu.x, clicked = click.first, along = click.second, from = menu.y, to = bottom;
      break;
    case Edge::Right:
      facing = -right, clicked = -click.first, along = click.second, from = menu.y, to = bottom;
      break;
  }
  EXPECT_GE(facing - clicked, -1) << "the menu covers the click point";
  EXPECT_LE(facing - clicked, kTouch) << "the menu stands " << facing - clicked
                                      << " px off the click point";
  // Along the panel, that edge runs past the click point.
  EXPECT_LE(from, along + 1);
  EXPECT_GE(to, along - 1);

  // The toolkit scrolls a menu whose selected row lies outside the work area, as the rows
  // over a reserving panel do: the menu stays where it opened while the pointer goes over the
  // rows nearest the panel. At the top the first row is the projects' heading, which is never
  // shown selected: the pointer rests on it, then on the row below it.
  const int rows = LoggedRows(LogText());
  ASSERT_GT(rows, 1) << LogText();
  const int pitch = menu.height / rows;
  int target = bottom - pitch / 2;
  if (placement.edge == Edge::Top) {
    Xdotool({"mousemove", std::to_string(menu.x + menu.width / 2), std::to_string(menu.y + 4)});
    target = menu.y + pitch + pitch / 2;
  }
  Xdotool({"mousemove", std::to_string(menu.x + menu.width / 2), std::to_string(target)});
  Rect now;
  ASSERT_TRUE(TestX::WaitUntil([&] {
    now = screen->OnScreen(popup);
    return now.x != menu.x || now.y != menu.y || Selected(*screen, popup, target);
  }, 30s)) << "the row under the pointer is not shown selected";
  EXPECT_EQ(now.x, menu.x);
  EXPECT_EQ(now.y, menu.y) << "the menu moved when the pointer came on its rows";

  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));
}

class ProgramMenuPlacementTest : public MenuPlacement {};
class Tint2MenuPlacementTest : public MenuPlacement {};
class LxpanelMenuPlacementTest : public MenuPlacement {};
class Xfce4PanelMenuPlacementTest : public MenuPlacement {};

TEST_P(ProgramMenuPlacementTest, TheMenuOpensAtTheIconInsideTheScreenAndStaysUnderThePointer) {
  ExpectTheMenuAtTheIcon();
}
TEST_P(Tint2MenuPlacementTest, TheMenuOpensAtTheIconInsideTheScreenAndStaysUnderThePointer) {
  ExpectTheMenuAtTheIcon();
}
TEST_P(LxpanelMenuPlacementTest, TheMenuOpensAtTheIconInsideTheScreenAndStaysUnderThePointer) {
  ExpectTheMenuAtTheIcon();
}
TEST_P(Xfce4PanelMenuPlacementTest, TheMenuOpensAtTheIconInsideTheScreenAndStaysUnderThePointer) {
  ExpectTheMenuAtTheIcon();
}

std::string CaseName(const ::testing::TestParamInfo<Placement>& info) { return info.param.name; }

// trayer (which reserves no room) at the top and the bottom; tint2 at each edge, 16 and 30
// pixels thick.
INSTANTIATE_TEST_SUITE_P(
    Panels, ProgramMenuPlacementTest,
    ::testing::Values(Placement{"TrayerAtTheBottom", "trayer", Edge::Bottom, 32},
                      Placement{"TrayerAtTheTop", "trayer", Edge::Top, 32},
                      Placement{"Tint2AtTheBottom", "tint2", Edge::Bottom},
                      Placement{"Tint2AtTheTop", "tint2", Edge::Top},
                      Placement{"Tint2AtTheLeft", "tint2", Edge::Left},
                      Placement{"Tint2AtTheRight", "tint2", Edge::Right},
                      Placement{"Tint2AtTheBottom16px", "tint2", Edge::Bottom, 16},
                      Placement{"Tint2AtTheTop16px", "tint2", Edge::Top, 16},
                      Placement{"Tint2AtTheLeft16px", "tint2", Edge::Left, 16},
                      Placement{"Tint2AtTheRight16px", "tint2", Edge::Right, 16}),
    CaseName);

// tint2 at each edge, 44 and 64 pixels thick: more room between its icons and its inner edge.
INSTANTIATE_TEST_SUITE_P(
    Panels, Tint2MenuPlacementTest,
    ::testing::Values(Placement{"Tint2AtTheBottom44px", "tint2", Edge::Bottom, 44},
                      Placement{"Tint2AtTheTop44px", "tint2", Edge::Top, 44},
                      Placement{"Tint2AtTheLeft44px", "tint2", Edge::Left, 44},
                      Placement{"Tint2AtTheRight44px", "tint2", Edge::Right, 44},
                      Placement{"Tint2AtTheBottom64px", "tint2", Edge::Bottom, 64},
                      Placement{"Tint2AtTheTop64px", "tint2", Edge::Top, 64},
                      Placement{"Tint2AtTheLeft64px", "tint2", Edge::Left, 64},
                      Placement{"Tint2AtTheRight64px", "tint2", Edge::Right, 64}),
    CaseName);

// lxpanel 40 pixels thick at each edge, 16 at the bottom and 64 at the top.
INSTANTIATE_TEST_SUITE_P(
    Panels, LxpanelMenuPlacementTest,
    ::testing::Values(Placement{"LxpanelAtTheBottom16px", "lxpanel", Edge::Bottom, 16},
                      Placement{"LxpanelAtTheBottom40px", "lxpanel", Edge::Bottom, 40},
                      Placement{"LxpanelAtTheTop40px", "lxpanel", Edge::Top, 40},
                      Placement{"LxpanelAtTheLeft40px", "lxpanel", Edge::Left, 40},
                      Placement{"LxpanelAtTheRight40px", "lxpanel", Edge::Right, 40},
                      Placement{"LxpanelAtTheTop64px", "lxpanel", Edge::Top, 64}),
    CaseName);

// xfce4-panel 48 pixels thick at each edge, 16 at the bottom and 64 at the top.
INSTANTIATE_TEST_SUITE_P(
    Panels, Xfce4PanelMenuPlacementTest,
    ::testing::Values(Placement{"Xfce4PanelAtTheBottom16px", "xfce4-panel", Edge::Bottom, 16},
                      Placement{"Xfce4PanelAtTheBottom48px", "xfce4-panel", Edge::Bottom, 48},
                      Placement{"Xfce4PanelAtTheTop48px", "xfce4-panel", Edge::Top, 48},
                      Placement{"Xfce4PanelAtTheLeft48px", "xfce4-panel", Edge::Left, 48},
                      Placement{"Xfce4PanelAtTheRight48px", "xfce4-panel", Edge::Right, 48},
                      Placement{"Xfce4PanelAtTheTop64px", "xfce4-panel", Edge::Top, 64}),
    CaseName);

}  // namespace
}  // namespace Desktop
