// The platform's desktop capture on real servers: the common ratio and the scaled sizes and
// positions of single monitors and of a monitor left of the primary, each picture checked
// through the JPEG encoder and TurboJPEG's decoder; the screen saver; callback failures; the
// grab's shared memory given back before each monitor's callback; the encoder released at
// the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/function.hpp>
#include <boost/property_tree/ptree.hpp>
#include <turbojpeg.h>

#include "LogLines.hpp"
#include "XServerFixture.hpp"
#include "backend/ImageHandling.hpp"
#include "platforms/host/ScreenCapture.hpp"
#include "platforms/win32/ActivityInput.hpp"
#include "platforms/win32/DesktopCapture.hpp"

namespace {

boost::property_tree::ptree Limits(int quality = 77) {
  boost::property_tree::ptree config;
  config.put("screen.max_width", 1280);
  config.put("screen.max_height", 1280);
  config.put("screen.quality", quality);
  return config;
}

// What one callback received, with its picture decoded back from JPEG.
struct Shot {
  ImageHandling::ScreenInfo screen;
  int pitch = 0;
  int quality = 0;
  bool upsidedown = false;
  ImageHandling::PixelFormat format = ImageHandling::PF_RGB;
  int jpegWidth = 0;
  int jpegHeight = 0;
  std::vector<uint8_t> rgb;  // top row first, 3 bytes a pixel
};

Shot Decode(const ImageHandling::ImageData& image, int quality) {
  Shot shot;
  shot.screen = image.screen;
  shot.pitch = image.pitch;
  shot.quality = quality;
  shot.upsidedown = image.upsidedown;
  shot.format = image.pixelFormat;
  std::ostringstream jpeg;
  ImageHandling::saveImageToJPEGFile(image, &jpeg, 90);
  const std::string bytes = jpeg.str();
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0;
  int colourspace = 0;
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  if (tjDecompressHeader3(decoder, data, bytes.size(), &shot.jpegWidth, &shot.jpegHeight,
                          &subsampling, &colourspace) == 0) {
    shot.rgb.resize(static_cast<size_t>(shot.jpegWidth) * shot.jpegHeight * 3);
    if (tjDecompress2(decoder, data, bytes.size(), shot.rgb.data(), shot.jpegWidth, 0,
                      shot.jpegHeight, TJPF_RGB, 0) != 0) {
      shot.rgb.clear();
    }
  }
  tjDestroy(decoder);
  return shot;
}

// Compares the decoded picture with the test pattern at every whole block's centre of the
// monitor at frame (frameX, frameY) of size width x height.
void ExpectPattern(const Shot& shot, int frameX, int frameY, int width, int height) {
  ASSERT_EQ(shot.jpegWidth, shot.screen.width);
  ASSERT_EQ(shot.jpegHeight, shot.screen.height);
  ASSERT_FALSE(shot.rgb.empty());
  const double ratioX = static_cast<double>(shot.screen.width) / width;
  const double ratioY = static_cast<double>(shot.screen.height) / height;
  int checked = 0;
  for (int fy = TestX::kPatternBlockHeight / 2; fy < frameY + height; fy += TestX::kPatternBlockHeight) {
    for (int fx = TestX::kPatternBlockWidth / 2; fx < frameX + width; fx += TestX::kPatternBlockWidth) {
      if (fx < frameX || fy < frameY) continue;
      const int x = static_cast<int>((fx - frameX) * ratioX);
      const int y = static_cast<int>((fy - frameY) * ratioY);
      const uint8_t* px = &shot.rgb[(static_cast<size_t>(y) * shot.jpegWidth + x) * 3];
      const TestX::Rgb want = TestX::TestPattern(fx, fy);
      // JPEG at quality 90 keeps the middle of a plain block within a few steps.
      ASSERT_NEAR(px[0], TestX::Red(want), 12) << "frame " << fx << "," << fy;
      ASSERT_NEAR(px[1], TestX::Green(want), 12) << "frame " << fx << "," << fy;
      ASSERT_NEAR(px[2], TestX::Blue(want), 12) << "frame " << fx << "," << fy;
      ++checked;
    }
  }
  EXPECT_GT(checked, 8);
}

class Capturer {
 public:
  explicit Capturer(const std::string& display)
      : input(display), capture([this] { return input.IsScreenSaverActive(); },
                                [] { return Limits(); }, display) {}

  std::vector<Shot> Capture() {
    std::vector<Shot> shots;
    capture.CaptureDesktop(
        [&](const ImageHandling::ImageData& image, int quality) { shots.push_back(Decode(image, quality)); });
    return shots;
  }

  ActivityInput input;
  DesktopCapture capture;
};

struct SingleCase {
  int width, height;
  int scaledWidth, scaledHeight, pitch;
};

class DesktopCaptureSingle : public ::testing::TestWithParam<SingleCase> {};

TEST_P(DesktopCaptureSingle, OneMonitorScaledToFitTheLimits) {
  const SingleCase c = GetParam();
  auto server = TestX::XServer::StartXvfb(c.width, c.height);
  server->PaintTestPattern();
  LogLines log;
  Capturer capturer(server->Display());
  const auto shots = capturer.Capture();
  ASSERT_EQ(shots.size(), 1u);
  const Shot& shot = shots[0];
  EXPECT_EQ(shot.screen.display, 0);
  EXPECT_EQ(shot.screen.width, c.scaledWidth);
  EXPECT_EQ(shot.screen.height, c.scaledHeight);
  EXPECT_EQ(shot.screen.x, 0);
  EXPECT_EQ(shot.screen.y, 0);
  EXPECT_EQ(shot.pitch, c.pitch);
  EXPECT_EQ(shot.quality, 77);
  EXPECT_TRUE(shot.upsidedown);
  EXPECT_EQ(shot.format, ImageHandling::PF_BGR);
  ExpectPattern(shot, 0, 0, c.width, c.height);
  EXPECT_EQ(log.Count("Computing Ratio for " + std::to_string(c.width) + "x" +
                      std::to_string(c.height)), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DesktopCaptureSingle,
                         ::testing::Values(SingleCase{1920, 1080, 1280, 720, 3840},
                                           SingleCase{1366, 768, 1280, 719, 3840},
                                           SingleCase{1280, 1024, 1280, 1024, 3840},
                                           SingleCase{1021, 700, 1021, 700, 3064}));

TEST(DesktopCaptureTest, MonitorLeftOfThePrimarySharesItsRatio) {
  // Frame buffer: the 1280x1024 monitor at 0,0 and the 1920x1080 primary right of it.
  auto server = TestX::XServer::StartXorgDummy({{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}});
  server->PaintTestPattern();
  LogLines log;
  Capturer capturer(server->Display());
  const auto shots = capturer.Capture();
  ASSERT_EQ(shots.size(), 2u);

  EXPECT_EQ(shots[0].screen.display, 0);
  EXPECT_EQ(shots[0].screen.width, 1280);
  EXPECT_EQ(shots[0].screen.height, 720);
  EXPECT_EQ(shots[0].screen.x, 0);
  EXPECT_EQ(shots[0].screen.y, 0);
  EXPECT_EQ(shots[0].pitch, 3840);
  ExpectPattern(shots[0], 1280, 0, 1920, 1080);

  EXPECT_EQ(shots[1].screen.display, 1);
  EXPECT_EQ(shots[1].screen.width, 853);
  EXPECT_EQ(shots[1].screen.height, 682);
  EXPECT_EQ(shots[1].screen.x, -853);
  EXPECT_EQ(shots[1].screen.y, 0);
  EXPECT_EQ(shots[1].pitch, 2560);
  ExpectPattern(shots[1], 0, 0, 1280, 1024);

  // Both ratios computed first, in the enumeration order.
  const std::string text = log.Text();
  const size_t first = text.find("Computing Ratio for 1920x1080");
  const size_t second = text.find("Computing Ratio for 1280x1024");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(log.Count("Computing Ratio for 1920x1080"), 1);
  EXPECT_EQ(log.Count("Computing Ratio for 1280x1024"), 1);

  // A callback that throws ends the capture: the second monitor is not captured.
  int calls = 0;
  EXPECT_THROW(capturer.capture.CaptureDesktop([&](const ImageHandling::ImageData&, int) {
    ++calls;
    throw std::runtime_error("disk full");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
}

// The SysV shared-memory segments this process made that still exist (attached on either side).
int OwnSegments() {
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  std::getline(list, line);  // the column names
  int count = 0;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, size = 0, creator = 0;
    std::string perms;
    fields >> key >> id >> perms >> size >> creator;
    if (creator == getpid()) ++count;
  }
  return count;
}

TEST(DesktopCaptureTest, TheGrabsSharedMemoryIsGoneBeforeTheCallback) {
  auto server = TestX::XServer::StartXvfb(1280, 800);
  server->PaintTestPattern();
  Capturer capturer(server->Display());
  ASSERT_EQ(OwnSegments(), 0);
  // The grab goes through shared memory on this server.
  {
    Host::ScreenCapture grabber(server->Display());
    ASSERT_TRUE(grabber.Grab(grabber.Monitors().at(0)));
    ASSERT_EQ(OwnSegments(), 1);
  }
  for (int round = 0; round < 2; ++round) {  // the next capture takes it again
    int during = -1;
    std::vector<Shot> shots;
    capturer.capture.CaptureDesktop([&](const ImageHandling::ImageData& image, int quality) {
      during = OwnSegments();
      shots.push_back(Decode(image, quality));
    });
    EXPECT_EQ(during, 0) << "round " << round;
    EXPECT_EQ(OwnSegments(), 0) << "round " << round;
    ASSERT_EQ(shots.size(), 1u);
    ExpectPattern(shots[0], 0, 0, 1280, 800);
  }
  EXPECT_THROW(capturer.capture.CaptureDesktop([](const ImageHandling::ImageData&, int) {
    throw std::runtime_error("disk full");
  }),
               std::runtime_error);
  EXPECT_EQ(OwnSegments(), 0);
}

// The encoder's library is open while the screens are encoded and closed once the capture is
// over, also when a callback throws: the next capture is minutes away.
TEST(DesktopCaptureTest, TheEncoderIsReleasedWhenTheCaptureEnds) {
  auto server = TestX::XServer::StartXvfb(1280, 800);
  server->PaintTestPattern();
  Capturer capturer(server->Display());
  ImageHandling::ReleaseEncoder();
  bool openDuring = false;
  std::vector<Shot> shots;
  capturer.capture.CaptureDesktop([&](const ImageHandling::ImageData& image, int quality) {
    shots.push_back(Decode(image, quality));
    openDuring = ImageHandling::EncoderLoaded();
  });
  EXPECT_TRUE(openDuring);
  EXPECT_FALSE(ImageHandling::EncoderLoaded());
  ASSERT_EQ(shots.size(), 1u);
  ExpectPattern(shots[0], 0, 0, 1280, 800);

  EXPECT_THROW(capturer.capture.CaptureDesktop([](const ImageHandling::ImageData& image, int quality) {
    Decode(image, quality);
    throw std::runtime_error("disk full");
  }),
               std::runtime_error);
  EXPECT_FALSE(ImageHandling::EncoderLoaded());
  // And the next capture opens it again.
  shots = capturer.Capture();
  ASSERT_EQ(shots.size(), 1u);
  ExpectPattern(shots[0], 0, 0, 1280, 800);
}

TEST(DesktopCaptureTest, NoImageWhileTheScreenSaverRuns) {
  auto server = TestX::XServer::StartXvfb(1280, 1024);
  LogLines log;
  Capturer capturer(server->Display());
  server->ActivateScreenSaver();
  EXPECT_TRUE(capturer.Capture().empty());
  EXPECT_EQ(log.Count("Skipping screen shot as screen saver active."), 1);
  EXPECT_EQ(log.Count("Computing Ratio for 1280x1024"), 0);
}

TEST(DesktopCaptureTest, BadConfigurationAndEmptyCallbackThrow) {
  auto server = TestX::XServer::StartXvfb(640, 480);
  DesktopCapture noLimits([] { return false; }, [] { return boost::property_tree::ptree(); },
                          server->Display());
  EXPECT_THROW(noLimits.CaptureDesktop([](const ImageHandling::ImageData&, int) {}),
               boost::property_tree::ptree_error);

  DesktopCapture capture([] { return false; }, [] { return Limits(); }, server->Display());
  EXPECT_THROW(capture.CaptureDesktop(DesktopCapture::ScreenCallback()), boost::bad_function_call);
}

TEST(DesktopCaptureTest, MissingDisplayGivesAnErrorRecordAndNoImage) {
  LogLines log;
  DesktopCapture capture([] { return false; }, [] { return Limits(); }, ":64999");
  int calls = 0;
  capture.CaptureDesktop([&](const ImageHandling::ImageData&, int) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_NE(log.Text().find("No screen capture: Cannot open X display"), std::string::npos);
}

}  // namespace
