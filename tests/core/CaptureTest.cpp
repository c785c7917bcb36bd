// The capture thread: screenshot file names, one network wake-up per capture, the screen
// saver, a storage folder that cannot be written, names taken twice in one second and the
// thread's end (failures: CaptureFaultsTest.cpp).
#include "tests/core/CaptureFixture.hpp"

namespace {

using coretest::Capture;
using coretest::Content;
using coretest::Peer;
using coretest::T;
using Strings = std::vector<std::string>;

ImageHandling::ScreenInfo Monitor(uint16_t display, int16_t x, int16_t y) {
  ImageHandling::ScreenInfo screen;
  screen.display = display;
  screen.width = 16;
  screen.height = 8;
  screen.x = x;
  screen.y = y;
  return screen;
}

TEST_F(Capture, EveryMonitorBecomesAFileAndARecordWithOneWakeUp) {
  platform_->SetScreens({Monitor(0, 0, 0), Monitor(1, -960, 0), Monitor(2, 1280, -512)});
  const size_t wakeups = clock_->Notifications(Peer::NetworkCond(*backend_));
  Request(42, "2013-05-06 09:30:07");

  EXPECT_EQ((Strings{"2013-05-06T093007-0x0.jpg", "2013-05-06T093007--960x0.jpg",
                     "2013-05-06T093007-1280x-512.jpg"}),
            Names());
  for (const auto& screen : Screens()) {
    EXPECT_EQ(42u, screen.project_id);
    EXPECT_EQ(T("2013-05-06 09:30:00"), screen.time_slot);
    EXPECT_EQ(T("2013-05-06 09:30:07"), screen.recorded_at);
    const std::string jpeg = Content(folder_.path / screen.filename);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ("\xFF\xD8", jpeg.substr(0, 2));
  }
  EXPECT_EQ(1, Screens()[1].screen.display);
  EXPECT_EQ(-960, Screens()[1].screen.x);
  EXPECT_EQ(wakeups + 1, clock_->Notifications(Peer::NetworkCond(*backend_)));
  EXPECT_FALSE(Peer::CaptureRequestPending(*backend_));
}

TEST_F(Capture, ScreenSaverServesTheRequestWithoutAFile) {
  platform_->SetScreenSaver(true);
  coretest::LogCapture log;
  Request(42, "2013-05-06 09:30:07");
  log.Stop();
  EXPECT_EQ(1u, platform_->Captures());
  EXPECT_TRUE(Screens().empty());
  EXPECT_FALSE(Peer::CaptureRequestPending(*backend_));
  EXPECT_EQ(1u, log.Count("Capture Screen"));
  EXPECT_EQ(0u, log.Count("Saving to filename "));
  EXPECT_TRUE(boost::filesystem::is_empty(folder_.path));
}

TEST_F(Capture, UnwritableFolderDropsTheImagesAndKeepsServing) {
  platform_->SetScreens({Monitor(0, 0, 0), Monitor(1, -960, 0)});
  boost::filesystem::remove_all(folder_.path);
  coretest::LogCapture log;
  Request(42, "2013-05-06 09:30:07");
  log.Stop();
  EXPECT_EQ(2u, log.Count("Failed to OpenFile"));
  EXPECT_TRUE(Screens().empty());

  boost::filesystem::create_directories(folder_.path);
  Request(43, "2013-05-06 09:31:00");
  EXPECT_EQ((Strings{"2013-05-06T093100-0x0.jpg", "2013-05-06T093100--960x0.jpg"}), Names());
}

TEST_F(Capture, SameSecondForTwoProjectsGetsNumberedNames) {
  platform_->SetScreens({Monitor(0, 0, 0), Monitor(1, -960, 0)});
  Request(42, "2013-05-06 09:30:07");
  Request(43, "2013-05-06 09:30:07");
  Request(44, "2013-05-06 09:30:07");
  EXPECT_EQ((Strings{"2013-05-06T093007-0x0.jpg", "2013-05-06T093007--960x0.jpg",
                     "2013-05-06T093007-0x0-1.jpg", "2013-05-06T093007--960x0-1.jpg",
                     "2013-05-06T093007-0x0-2.jpg", "2013-05-06T093007--960x0-2.jpg"}),
            Names());
  for (const auto& screen : Screens()) {
    EXPECT_GT(Content(folder_.path / screen.filename).size(), 100u) << screen.filename;
  }
}

TEST_F(Capture, InterruptedWhileWaitingEndsQuietly) {
  coretest::LogCapture log;
  Peer::WakeCapture(*backend_);  // a wake-up without a request: it waits again
  ASSERT_TRUE(clock_->Settle());
  backend_.reset();
  const auto& records = log.Stop();
  Strings capture;
  for (const auto& r : records) {
    if (r.thread == "capture") capture.push_back(r.text);
  }
  EXPECT_EQ((Strings{"Lock Check", "Capture Thread Interrupt"}), capture);
}

}  // namespace
