// JPEG encoding of captured screens: row order, padded rows, pixel formats, failures and the
// quality, checked by decoding the output with TurboJPEG; the encoder's library opened for an
// encoding, released, and one that cannot be used.
#include "tests/backend/LogTestSupport.hpp"  // first: it includes <regex>

#include "backend/ImageHandling.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace {

using ImageHandling::ImageData;
using ImageHandling::PixelFormat;

constexpr int kWidth = 1001;
constexpr int kHeight = 240;
constexpr int kPitch = 3004;  // 3 x 1001 rounded up to a multiple of 4, as the capture pads rows

struct Rgb {
  int r, g, b;
};

// The upright picture: red grows downwards (shows row order), green grows to the right (a
// row that starts at the wrong byte shows as a shifted or channel-swapped gradient), blue
// varies along the diagonal.
Rgb pictureAt(int x, int y) {
  return {y * 255 / (kHeight - 1), x * 255 / (kWidth - 1), 64 + (x + y) * 128 / (kWidth + kHeight)};
}

// The picture laid out in memory as a producer would; padding bytes hold a value that would
// show if the encoder read them as pixels.
std::vector<uint8_t> layOut(PixelFormat format, int pitch, bool bottomUp) {
  std::vector<uint8_t> buffer(static_cast<size_t>(pitch) * kHeight, 0xA5);
  for (int y = 0; y < kHeight; ++y) {
    const int memoryRow = bottomUp ? kHeight - 1 - y : y;
    uint8_t* row = buffer.data() + static_cast<size_t>(memoryRow) * pitch;
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = pictureAt(x, y);
      const auto r = static_cast<uint8_t>(c.r), g = static_cast<uint8_t>(c.g), b = static_cast<uint8_t>(c.b);
      switch (format) {
        case ImageHandling::PF_BGR: row[3 * x] = b; row[3 * x + 1] = g; row[3 * x + 2] = r; break;
        case ImageHandling::PF_RGB: row[3 * x] = r; row[3 * x + 1] = g; row[3 * x + 2] = b; break;
        case ImageHandling::PF_XRGB: row[4 * x + 1] = r; row[4 * x + 2] = g; row[4 * x + 3] = b; break;
        default: ADD_FAILURE() << "no layout for format " << format; return buffer;
      }
    }
  }
  return buffer;
}

ImageData describe(const std::vector<uint8_t>& pixels, PixelFormat format, int pitch, bool upsidedown) {
  ImageData image;
  image.data = pixels.data();
  image.screen.width = kWidth;
  image.screen.height = kHeight;
  image.pitch = pitch;
  image.pixelFormat = format;
  image.upsidedown = upsidedown;
  return image;
}

std::string encode(const ImageData& image, int quality) {
  std::ostringstream out(std::ios::binary);
  ImageHandling::saveImageToJPEGFile(image, &out, quality);
  return out.str();
}

struct Decoded {
  bool ok = false;
  int width = 0, height = 0, subsampling = -1;
  std::vector<uint8_t> rgb;  // top-down, 3 bytes per pixel
};

Decoded decode(const std::string& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  if (!h) return d;
  const auto* buf = reinterpret_cast<const unsigned char*>(jpeg.data());
  int colorspace = 0;
  if (tjDecompressHeader3(h, buf, jpeg.size(), &d.width, &d.height, &d.subsampling, &colorspace) == 0) {
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    d.ok = tjDecompress2(h, buf, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  return d;
}

// Largest channel difference between the decoded image and the picture, read upright or
// flipped top to bottom.
int maxError(const Decoded& d, bool flipped) {
  int worst = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      const Rgb want = pictureAt(x, flipped ? kHeight - 1 - y : y);
      const uint8_t* got = &d.rgb[(static_cast<size_t>(y) * d.width + x) * 3];
      worst = std::max({worst, std::abs(got[0] - want.r), std::abs(got[1] - want.g),
                        std::abs(got[2] - want.b)});
    }
  }
  return worst;
}

// Close enough for a smooth picture at quality 95; a flipped, skewed or channel-swapped
// encoding is off by far more.
constexpr int kTolerance = 10;

struct Layout {
  const char* name;
  PixelFormat format;
  int pitch;
  bool bottomUp;     // how the rows lie in memory
  bool upsidedown;   // what the record claims
  bool expectFlipped;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

class JpegLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(JpegLayout, DecodesToThePictureInTheExpectedOrientation) {
  const Layout& l = GetParam();
  const std::vector<uint8_t> pixels = layOut(l.format, l.pitch, l.bottomUp);
  const std::string jpeg = encode(describe(pixels, l.format, l.pitch, l.upsidedown), 95);

  const Decoded d = decode(jpeg);
  ASSERT_TRUE(d.ok) << "output of " << jpeg.size() << " bytes does not decode";
  EXPECT_EQ(d.width, kWidth);
  EXPECT_EQ(d.height, kHeight);
  EXPECT_EQ(d.subsampling, TJSAMP_420);
  EXPECT_LE(maxError(d, l.expectFlipped), kTolerance);
  EXPECT_GT(maxError(d, !l.expectFlipped), 100) << "the picture must not read both ways";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegLayout,
    ::testing::Values(
        // What the capture delivers: bottom-up BGR with rows padded to 4 bytes.
        Layout{"BottomUpBgrPadded", ImageHandling::PF_BGR, kPitch, true, true, false},
        // The flag alone decides the row order.
        Layout{"BottomUpBgrFlagFalse", ImageHandling::PF_BGR, kPitch, true, false, true},
        // The pixel format and a wider pitch reach the compressor unchanged.
        Layout{"TopDownRgb", ImageHandling::PF_RGB, kPitch, false, false, false},
        Layout{"BottomUpXrgbWidePitch", ImageHandling::PF_XRGB, 4 * kWidth + 12, true, true, false}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(JpegEncoding, WritesNothingWhenTheCompressorRefuses) {
  const std::vector<uint8_t> pixels = layOut(ImageHandling::PF_BGR, kPitch, true);
  const ImageData good = describe(pixels, ImageHandling::PF_BGR, kPitch, true);
  struct Case {
    const char* what;
    ImageData image;
    int quality;
  };
  std::vector<Case> cases;
  cases.push_back({"zero width", good, 90});
  cases.back().image.screen.width = 0;
  cases.push_back({"zero height", good, 90});
  cases.back().image.screen.height = 0;
  cases.push_back({"null pixels", good, 90});
  cases.back().image.data = nullptr;
  cases.push_back({"quality -1", good, -1});
  cases.push_back({"quality 101", good, 101});
  for (const Case& c : cases) {
    std::ostringstream out(std::ios::binary);
    ImageHandling::saveImageToJPEGFile(c.image, &out, c.quality);
    EXPECT_TRUE(out.str().empty()) << c.what;
    EXPECT_TRUE(out.good()) << c.what;
  }
}

TEST(JpegEncoding, PassesTheQualityUnchanged) {
  const std::vector<uint8_t> pixels = layOut(ImageHandling::PF_BGR, kPitch, true);
  const ImageData image = describe(pixels, ImageHandling::PF_BGR, kPitch, true);
  size_t previous = 0;
  for (const int quality : {0, 10, 50, 90, 100}) {
    const std::string jpeg = encode(image, quality);
    const Decoded d = decode(jpeg);
    ASSERT_TRUE(d.ok) << "quality " << quality;
    EXPECT_EQ(d.subsampling, TJSAMP_420) << "quality " << quality;
    EXPECT_GT(jpeg.size(), previous) << "quality " << quality << " must give a larger file";
    previous = jpeg.size();
  }
}

TEST(JpegEncoding, AppendsOneCompleteStreamToWhatIsThere) {
  const std::vector<uint8_t> pixels = layOut(ImageHandling::PF_BGR, kPitch, true);
  std::ostringstream out(std::ios::binary);
  out << "head";
  ImageHandling::saveImageToJPEGFile(describe(pixels, ImageHandling::PF_BGR, kPitch, true), &out, 90);
  const std::string all = out.str();
  ASSERT_GT(all.size(), 8u);
  EXPECT_EQ(all.substr(0, 4), "head");
  EXPECT_EQ(all.substr(4, 2), "\xFF\xD8");               // start of image
  EXPECT_EQ(all.substr(all.size() - 2), "\xFF\xD9");     // end of image
  EXPECT_TRUE(decode(all.substr(4)).ok);
}

// The encoder's library is opened for an encoding and closed on release; encodings after a
// release open it again and give the same stream.
TEST(JpegEncoderLibrary, IsOpenedForAnEncodingAndAgainAfterARelease) {
  const std::vector<uint8_t> pixels = layOut(ImageHandling::PF_BGR, kPitch, true);
  const ImageData image = describe(pixels, ImageHandling::PF_BGR, kPitch, true);
  ImageHandling::ReleaseEncoder();
  EXPECT_FALSE(ImageHandling::EncoderLoaded());
  const std::string first = encode(image, 90);
  EXPECT_TRUE(ImageHandling::EncoderLoaded());
  EXPECT_TRUE(decode(first).ok);
  ImageHandling::ReleaseEncoder();
  EXPECT_FALSE(ImageHandling::EncoderLoaded());
  EXPECT_EQ(encode(image, 90), first);
  ImageHandling::ReleaseEncoder();
}

// A library that cannot be opened, or is not the encoder, gives an error record and no
// stream, through a stream or a file; the usual one works again afterwards.
TEST(JpegEncoderLibrary, OneThatCannotBeUsedWritesNothingAndSaysWhy) {
  const std::vector<uint8_t> pixels = layOut(ImageHandling::PF_BGR, kPitch, true);
  const ImageData image = describe(pixels, ImageHandling::PF_BGR, kPitch, true);
  struct Case {
    const char* library;
    const char* said;
  };
  const Case cases[] = {
      {"libvantrell-no-such-encoder.so.0", "The JPEG encoder cannot be loaded (libvantrell-no-such-encoder.so.0"},
      {"libm.so.6", "The JPEG encoder cannot be loaded (libm.so.6 lacks the TurboJPEG functions)"},
  };
  for (const Case& c : cases) {
    ImageHandling::UseEncoderLibrary(c.library);
    std::string stream = "unset";
    const std::string said = logtest::CaptureStdout([&] { stream = encode(image, 90); });
    EXPECT_EQ(stream, "") << c.library;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.library << " said: " << said;
    EXPECT_FALSE(ImageHandling::EncoderLoaded()) << c.library;

    FILE* const file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    bool written = true;
    int why = -1;
    const std::string saidForFile = logtest::CaptureStdout([&] {
      written = ImageHandling::saveImageToJPEGFile(image, fileno(file), 90);
      why = errno;
    });
    EXPECT_FALSE(written) << c.library << ": no screenshot was written";
    EXPECT_EQ(why, 0) << c.library << ": no write was tried, so none failed";
    EXPECT_EQ(std::ftell(file), 0L) << c.library;
    EXPECT_NE(saidForFile.find(c.said), std::string::npos) << c.library << " said: " << saidForFile;
    std::fclose(file);
  }
  ImageHandling::UseEncoderLibrary("");
  EXPECT_TRUE(decode(encode(image, 90)).ok);
  ImageHandling::ReleaseEncoder();
}

}  // namespace
