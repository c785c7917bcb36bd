// Where the tray menu opens on panels at each edge of the screen, 16 to 64 pixels thick, those
// that reserve their room (the work area leaves them out) and those that do not: its edge
// nearest the panel touches the click point, or the work area's edge where the toolkit keeps
// it inside; the whole menu is on the screen, and it stays put while the pointer goes over its
// rows.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

enum class Edge { Bottom, Top, Left, Right };

// Where the menu's edge that faces the panel is: at the click point, or on the work area's
// edge (the panel's inner edge), where the toolkit keeps a menu that reserves its room.
enum class Near { Click, WorkArea };

struct Placement {
  const char* name;
  const char* manager;  // "trayer" or "tint2"
  Edge edge;
  Near near;
  int thickness = 30;  // tint2's panel, in pixels across
};

// Failures name the case, not its bytes.
void PrintTo(const Placement& placement, std::ostream* out) { *out << placement.name; }

// A click point may sit this far off the edge it touches, and the menu this far off the icon:
// the toolkit lays a menu out by whole rows and frames.
constexpr int kTouch = 4;
// Up to this thickness the work area's edge is within kTouch of the icon's.
constexpr int kThinPanel = 30;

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

class ProgramMenuPlacementTest : public ProgramTest,
                                 public ::testing::WithParamInterface<Placement> {
 protected:
  TrayPanel Panel() override {
    const Placement& placement = GetParam();
    if (std::string(placement.manager) == "trayer") {
      // trayer reserves no room: the work area stays the whole screen.
      const char* edge = placement.edge == Edge::Top ? "top" : "bottom";
      return {{"trayer", "--edge", edge, "--align", "right", "--widthtype", "request", "--height",
               "32", "--SetDockType", "false"},
              "trayer"};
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
                                       "panel_size = 120 " +
                                       std::to_string(placement.thickness) + "\n"
                                       "panel_layer = top\n"
                                       "strut_policy = follow_size\n"
                                       "autohide = 0\n"
                                       "wm_menu = 0\n"
                                       "systray_padding = 2 2 2\n"
                                       "systray_icon_size = 24\n");
    return {{"tint2", "-c", config.string()}, "tint2"};
  }
};

TEST_P(ProgramMenuPlacementTest, TheMenuOpensAtTheIconInsideTheScreenAndStaysUnderThePointer) {
  const Placement& placement = GetParam();
  const bool reserves = std::string(placement.manager) == "tint2";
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

  // The menu's edge that faces the panel, the click point, the icon's and the work area's
  // edges on that side, measured towards the work area: the menu never reaches back over the
  // click point; that edge is at the click point or on the work area's edge, as the table
  // says, and on a thin panel at the click point or at the icon's edge either way.
  int facing = 0, clicked = 0, iconEdge = 0, workEdge = 0, along = 0, from = 0, to = 0;
  switch (placement.edge) {
    case Edge::Bottom:
      facing = -bottom, clicked = -click.second, iconEdge = -icon.y;
      workEdge = -(work.y + work.height), along = click.first, from = menu.x, to = right;
      break;
    case Edge::Top:
      facing = menu.y, clicked = click.second, iconEdge = icon.y + icon.height;
      workEdge = work.y, along = click.first, from = menu.x, to = right;
      break;
    case Edge::Left:
      facing = menu.x, clicked = click.first, iconEdge = icon.x + icon.width;
      workEdge = work.x, along = click.second, from = menu.y, to = bottom;
      break;
    case Edge::Right:
      facing = -right, clicked = -click.first, iconEdge = -icon.x;
      workEdge = -(work.x + work.width), along = click.second, from = menu.y, to = bottom;
      break;
  }
  EXPECT_GE(facing - clicked, -1) << "the menu covers the click point";
  if (placement.near == Near::Click) {
    EXPECT_LE(facing - clicked, kTouch) << "the menu stands " << facing - clicked
                                        << " px off the click point";
  } else {
    EXPECT_LE(std::abs(facing - workEdge), 1) << "the menu stands " << facing - workEdge
                                              << " px off the work area's edge";
  }
  if (placement.thickness <= kThinPanel) {
    EXPECT_TRUE(facing - clicked <= kTouch || std::abs(facing - iconEdge) <= kTouch)
        << "the menu stands " << facing - clicked << " px off the click point and "
        << facing - iconEdge << " px off the icon";
  }
  // Along the panel, that edge runs past the click point.
  EXPECT_LE(from, along + 1);
  EXPECT_GE(to, along - 1);

  // The toolkit scrolls a menu whose selected row lies outside the work area: the menu stays
  // where it opened while the pointer rests on its last row (the first is the projects'
  // heading, which is never selected).
  Xdotool({"mousemove", std::to_string(menu.x + menu.width / 2), std::to_string(bottom - 8)});
  Rect now;
  ASSERT_TRUE(TestX::WaitUntil([&] {
    now = screen->OnScreen(popup);
    return now.x != menu.x || now.y != menu.y || Selected(*screen, popup, bottom - 8);
  }, 30s)) << "the row under the pointer is not shown selected";
  EXPECT_EQ(now.x, menu.x);
  EXPECT_EQ(now.y, menu.y) << "the menu moved when the pointer came on its last row";

  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));
}

// trayer at the top and the bottom; tint2 at each edge, 16 to 64 pixels thick. The menu opens
// at the click except where the panel at the top or the bottom is thicker than its icon by
// more than a few pixels: the toolkit keeps the menu inside the work area there, as a menu
// reaching over the panel would scroll away when its row nearest the panel is hovered.
INSTANTIATE_TEST_SUITE_P(
    Panels, ProgramMenuPlacementTest,
    ::testing::Values(Placement{"TrayerAtTheBottom", "trayer", Edge::Bottom, Near::Click},
                      Placement{"TrayerAtTheTop", "trayer", Edge::Top, Near::Click},
                      Placement{"Tint2AtTheBottom", "tint2", Edge::Bottom, Near::WorkArea},
                      Placement{"Tint2AtTheTop", "tint2", Edge::Top, Near::WorkArea},
                      Placement{"Tint2AtTheLeft", "tint2", Edge::Left, Near::Click},
                      Placement{"Tint2AtTheRight", "tint2", Edge::Right, Near::Click},
                      Placement{"Tint2AtTheBottom16px", "tint2", Edge::Bottom, Near::WorkArea, 16},
                      Placement{"Tint2AtTheTop16px", "tint2", Edge::Top, Near::WorkArea, 16},
                      Placement{"Tint2AtTheLeft16px", "tint2", Edge::Left, Near::Click, 16},
                      Placement{"Tint2AtTheRight16px", "tint2", Edge::Right, Near::Click, 16},
                      Placement{"Tint2AtTheBottom44px", "tint2", Edge::Bottom, Near::WorkArea, 44},
                      Placement{"Tint2AtTheTop44px", "tint2", Edge::Top, Near::WorkArea, 44},
                      Placement{"Tint2AtTheLeft44px", "tint2", Edge::Left, Near::Click, 44},
                      Placement{"Tint2AtTheRight44px", "tint2", Edge::Right, Near::Click, 44},
                      Placement{"Tint2AtTheBottom64px", "tint2", Edge::Bottom, Near::WorkArea, 64},
                      Placement{"Tint2AtTheTop64px", "tint2", Edge::Top, Near::WorkArea, 64},
                      Placement{"Tint2AtTheLeft64px", "tint2", Edge::Left, Near::Click, 64},
                      Placement{"Tint2AtTheRight64px", "tint2", Edge::Right, Near::Click, 64}),
    [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Desktop
