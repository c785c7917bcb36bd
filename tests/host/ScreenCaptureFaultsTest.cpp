// Capture on a desktop that changes while the program runs (a monitor plugged in, a larger
// resolution) and on mirrored monitors, against Xorg with the dummy driver: every monitor is
// captured whole, each one once.
#include <gtest/gtest.h>

#include "CapturePattern.hpp"
#include "XServerFixture.hpp"
#include "platforms/host/Monitors.hpp"
#include "platforms/host/ScreenCapture.hpp"

namespace {

TEST(ScreenCaptureFaultsTest, AMonitorAddedAfterTheFirstCaptureIsCaptured) {
  auto server = TestX::XServer::StartXorgDummy({{0, 0, 1280, 1024}}, 0, 2560, 1024);
  server->PaintTestPattern();
  Host::ScreenCapture capture(server->Display());
  const auto before = capture.Monitors();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(capture.Capture(before[0], 640, 512));

  server->Resize(2560, 1024);
  ASSERT_EQ(server->Run({"xrandr", "--setmonitor", "M1", "1280/338x1024/270+1280+0", "none"}), 0);
  server->PaintTestPattern();
  const auto after = capture.Monitors();
  ASSERT_EQ(after.size(), 2u) << "the new monitor is missing";
  EXPECT_EQ(after[1].frameX, 1280);
  EXPECT_EQ(after[1].area.Width(), 1280);
  const auto image = capture.Capture(after[1], 640, 512);
  ASSERT_TRUE(image);
  ExpectPatternAtBlockCentres(*image, after[1], 1);
}

TEST(ScreenCaptureFaultsTest, ALargerResolutionIsCapturedWhole) {
  auto server = TestX::XServer::StartXorgDummy({{0, 0, 1280, 1024}}, 0, 2560, 1024);
  // The output's own monitor follows its mode.
  ASSERT_EQ(server->Run({"xrandr", "--delmonitor", "M0"}), 0);
  server->PaintTestPattern();
  Host::ScreenCapture capture(server->Display());
  ASSERT_EQ(capture.Monitors().at(0).area.Width(), 1280);

  ASSERT_EQ(server->Run({"xrandr", "--output", "DUMMY0", "--mode", "2560x1024"}), 0);
  server->Resize(2560, 1024);
  server->PaintTestPattern();
  const auto after = capture.Monitors();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].area.Width(), 2560) << "the larger mode is cropped";
  const auto image = capture.Capture(after[0], 1280, 512);
  ASSERT_TRUE(image);
  ExpectPatternAtBlockCentres(*image, after[0], 1);
}

TEST(ScreenCaptureFaultsTest, MirroredMonitorsAreOneMonitor) {
  // Two outputs showing the same picture report two monitors with one rectangle.
  auto server = TestX::XServer::StartXorgDummy(
      {{0, 0, 1280, 1024}, {0, 0, 1280, 1024}, {1280, 0, 800, 600}}, 1);
  const auto monitors = Host::ListMonitors(server->Display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].area.Width(), 1280);
  EXPECT_EQ(monitors[1].frameX, 1280);
}

}  // namespace
