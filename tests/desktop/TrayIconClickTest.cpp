// Right clicks on the tray icon while the process is busy: a click that reaches the icon's
// connection just after the icon's event handling last looked at it is still reported, with
// no other traffic on the connection to bring it out, so every click opens the menu.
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

TEST_F(TrayIconClickTest, EveryRightClickArrivingAfterTheLastLookIsReported) {
  tray->Start();
  std::vector<Host::TrayMouseEvent> reports;
  Host::TrayIcon icon([&](Host::TrayMouseEvent event, int, int) { reports.push_back(event); });
  const std::vector<uint8_t> blue = Square(32, 0x1f5fd1);
  const std::vector<uint8_t> green = Square(32, 0x2e9d3a);
  icon.SetImage(32, 32, blue.data());
  const Desktop::Screen screen(server->Display());
  unsigned long window = 0;
  auto pump = [&](const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return TestX::PumpUntil(icon.Fd(), [&] { icon.Dispatch(); }, condition, timeout);
  };
  ASSERT_TRUE(pump([&] { return icon.IsDocked() && (window = screen.TrayIcon()) != 0; }, 30s));
  // The tray lays itself out again after a new icon; the clicks go where the icon settled.
  pump([] { return false; }, 1s);
  const Desktop::Rect r = screen.OnScreen(window);
  server->MovePointer(r.x + r.width / 2, r.y + r.height / 2);
  pump([] { return false; }, 500ms);

  // The click comes in a busy moment at the end of a Dispatch; the server delivers it to the
  // icon's connection meanwhile.
  bool clickNow = false;
  icon.SetBusyMomentForTests([&] {
    if (!clickNow) return;
    clickNow = false;
    server->Click(3);
    std::this_thread::sleep_for(20ms);
  });
  constexpr int kClicks = 20;
  auto releases = [&] { return std::count(reports.begin(), reports.end(), Host::TrayRightButtonUp); };
  for (int round = 0; round < kClicks; ++round) {
    clickNow = true;
    // A change of state redraws the icon: one Dispatch, at whose end the click comes.
    icon.SetImage(32, 32, (round % 2 ? blue : green).data());
    // Nothing else happens on the icon's connection: only the click itself can wake the loop.
    const bool reported = pump([&] { return releases() > round; }, 3s);
    ASSERT_FALSE(clickNow) << "round " << round << ": no Dispatch ran";
    ASSERT_TRUE(reported) << "click " << round + 1 << " of " << kClicks << " was not reported";
  }
  EXPECT_EQ(releases(), kClicks);
}

}  // namespace
