// Right clicks on the tray icon while the process is busy: a click that reaches the icon's
// connection just as the icon's event handling ends is still reported, with no other traffic
// on the connection to bring it out, so every click opens the menu.
#include <poll.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DesktopFixture.hpp"
#include "ProgramFixture.hpp"
#include "platforms/host/TrayIcon.hpp"

namespace {

using namespace std::chrono_literals;

// An opaque square of one colour, as RGBA rows.
std::vector<uint8_t> Square(int size, uint32_t rgb) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < size * size; ++i) {
    pixels.insert(pixels.end(), {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 0xff});
  }
  return pixels;
}

class TrayIconClickTest : public TestX::DesktopTest {};

TEST_F(TrayIconClickTest, EveryRightClickMadeAsTheEventHandlingEndsIsReported) {
  tray->Start();
  std::vector<Host::TrayMouseEvent> reports;
  Host::TrayIcon icon([&](Host::TrayMouseEvent event, int, int) { reports.push_back(event); });
  const std::vector<uint8_t> blue = Square(32, 0x1f5fd1);
  const std::vector<uint8_t> green = Square(32, 0x2e9d3a);
  icon.SetImage(32, 32, blue.data());
  icon.SetTooltip("Idle");
  const Desktop::Screen screen(server->Display());
  unsigned long window = 0;
  auto pump = [&](const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return TestX::PumpUntil(icon.Fd(), [&] { icon.Dispatch(); }, condition, timeout);
  };
  ASSERT_TRUE(pump([&] { return icon.IsDocked() && (window = screen.TrayIcon()) != 0; }, 30s));
  // The tray lays itself out again after a new icon; the clicks go where the icon settled.
  pump([] { return false; }, 1s);
  const Desktop::Rect r = screen.OnScreen(window);

  bool clickNow = false;
  icon.SetBusyMomentForTests([&] {
    if (!clickNow) return;
    clickNow = false;
    server->Click(3);
    std::this_thread::sleep_for(20ms);  // the server delivers it to the icon meanwhile
  });
  // Each round: the pointer rests on the icon until its tooltip shows, then a change of state
  // changes the tip (which redraws the tooltip), and the click arrives meanwhile.
  constexpr int kClicks = 20;
  int lost = 0;
  for (int round = 0; round < kClicks; ++round) {
    server->MovePointer(r.x - 40, r.y - 40);
    pump([] { return false; }, 50ms);
    server->MovePointer(r.x + r.width / 2, r.y + r.height / 2);
    ASSERT_TRUE(pump([&] { return !screen.Tooltip().empty(); }, 10s)) << "round " << round;
    reports.clear();
    clickNow = true;
    icon.SetTooltip("Active : round " + std::to_string(round));
    ASSERT_FALSE(clickNow) << "round " << round;
    // Nothing else happens on the icon's connection: only the click itself can wake the loop.
    const bool reported = pump([&] {
      return std::find(reports.begin(), reports.end(), Host::TrayRightButtonUp) != reports.end();
    }, 3s);
    if (!reported) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << kClicks << " right clicks";
}

}  // namespace
