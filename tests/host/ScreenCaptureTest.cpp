// Capture of a test picture drawn on real servers: the grab's pixels, the scaled bottom-up
// picture, the kept shared-memory segment, the plain-request fallback, a 16-bit screen and a
// monitor left of the primary; X errors trapped, forwarded or logged, never fatal.
#include <gtest/gtest.h>

#include <cstdlib>

#include <X11/Xlib.h>

#include "CapturePattern.hpp"
#include "XServerFixture.hpp"
#include "platforms/host/ScreenCapture.hpp"
#include "platforms/host/XDisplay.hpp"

namespace {

using TestX::Rgb;

TEST(ScreenCaptureTest, ScalesTheMonitorIntoABottomUpPaddedPicture) {
  auto server = TestX::XServer::StartXvfb(1920, 1080);
  server->PaintTestPattern();
  Host::ScreenCapture capture(server->Display());
  EXPECT_TRUE(capture.UsesSharedMemory());
  const auto monitors = capture.Monitors();
  ASSERT_EQ(monitors.size(), 1u);

  const auto image = capture.Capture(monitors[0], 1280, 720);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1280);
  EXPECT_EQ(image->height, 720);
  EXPECT_EQ(image->pitch, 3840);
  ExpectPatternAtBlockCentres(*image, monitors[0], 1);

  // An odd width needs row padding: 853 * 3 = 2559 bytes, padded to 2560.
  const auto odd = capture.Capture(monitors[0], 853, 480);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->pitch, 2560);
  ExpectPatternAtBlockCentres(*odd, monitors[0], 1);
}

TEST(ScreenCaptureTest, GrabKeepsItsSegmentAndSeesNewPictures) {
  auto server = TestX::XServer::StartXvfb(640, 480);
  server->PaintRoot([](int, int) -> Rgb { return 0x102030; });
  Host::ScreenCapture capture(server->Display());
  const auto monitor = capture.Monitors().at(0);
  const auto first = capture.Grab(monitor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data[0], 0x30);  // blue, green, red
  EXPECT_EQ(first->data[1], 0x20);
  EXPECT_EQ(first->data[2], 0x10);

  server->PaintTestPattern();
  const auto second = capture.Grab(monitor);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, first->data);  // the same segment, not a new one per grab
  for (int y : {5, 200, 479}) {
    for (int x : {3, 170, 639}) {
      const uint8_t* px = second->data + static_cast<size_t>(y) * second->pitch + x * 4;
      const Rgb want = TestX::TestPattern(x, y);
      EXPECT_EQ(px[0], TestX::Blue(want));
      EXPECT_EQ(px[1], TestX::Green(want));
      EXPECT_EQ(px[2], TestX::Red(want));
    }
  }
}

TEST(ScreenCaptureTest, WorksWithoutSharedMemory) {
  auto server = TestX::XServer::StartXvfb(1366, 768, 24, {"-extension", "MIT-SHM"});
  server->PaintTestPattern();
  Host::ScreenCapture capture(server->Display());
  EXPECT_FALSE(capture.UsesSharedMemory());
  const auto monitor = capture.Monitors().at(0);
  const auto image = capture.Capture(monitor, 1280, 719);
  ASSERT_TRUE(image);
  ExpectPatternAtBlockCentres(*image, monitor, 1);
}

TEST(ScreenCaptureTest, ConvertsA16BitScreen) {
  auto server = TestX::XServer::StartXvfb(1280, 1024, 16);
  server->PaintTestPattern();
  Host::ScreenCapture capture(server->Display());
  const auto monitor = capture.Monitors().at(0);
  const auto image = capture.Capture(monitor, 1280, 1024);
  ASSERT_TRUE(image);
  // 5 or 6 bits a channel: within one step of the original colour.
  ExpectPatternAtBlockCentres(*image, monitor, 9);
}

TEST(ScreenCaptureTest, CapturesAMonitorLeftOfThePrimary) {
  auto server = TestX::XServer::StartXorgDummy({{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}});
  server->PaintTestPattern();
  Host::ScreenCapture capture(server->Display());
  const auto monitors = capture.Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  const auto second = capture.Capture(monitors[1], 853, 682);
  ASSERT_TRUE(second);
  ExpectPatternAtBlockCentres(*second, monitors[1], 1);
  const auto primary = capture.Capture(monitors[0], 1280, 720);
  ASSERT_TRUE(primary);
  ExpectPatternAtBlockCentres(*primary, monitors[0], 1);
}

TEST(ScreenCaptureTest, RefusesAreasOutsideTheScreen) {
  auto server = TestX::XServer::StartXvfb(640, 480);
  Host::ScreenCapture capture(server->Display());
  Host::Monitor outside = capture.Monitors().at(0);
  outside.frameX = 600;  // 640 wide from x 600 runs off the frame buffer
  EXPECT_FALSE(capture.Capture(outside, 320, 240));
  EXPECT_FALSE(capture.Capture(capture.Monitors().at(0), 0, 240));
  // The connection is still usable afterwards.
  EXPECT_TRUE(capture.Capture(capture.Monitors().at(0), 320, 240));
}

int g_foreignErrors = 0;
int ForeignHandler(Display*, XErrorEvent*) {
  ++g_foreignErrors;
  return 0;
}

// Asks the server to free a pixmap that does not exist: a BadPixmap error.
void ProvokeError(const Host::XDisplay& display) {
  XFreePixmap(display.get(), 0x1234567);
  XSync(display.get(), False);
}

TEST(XErrorTrapTest, ErrorsGoToTheTrapThenToTheToolkitsHandlerNeverEndTheProcess) {
  auto server = TestX::XServer::StartXvfb(320, 240);
  const Host::XDisplay display(server->Display());
  ProvokeError(display);  // our handler alone: logged, and the process goes on

  XSetErrorHandler(&ForeignHandler);  // as a user interface toolkit does
  {
    Host::XErrorTrap trap(display);
    XFreePixmap(display.get(), 0x1234567);
    EXPECT_NE(trap.Sync(), 0);
  }
  EXPECT_EQ(g_foreignErrors, 0);
  ProvokeError(display);
  EXPECT_EQ(g_foreignErrors, 1);
  {
    Host::XErrorTrap trap(display);
    EXPECT_EQ(trap.Sync(), 0);
  }
}

}  // namespace
