// The area-averaging scaler against an exact floating-point area average, plain colours,
// the bottom-up row order and the row padding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platforms/host/AreaScaler.hpp"

namespace {

struct Picture {
  int width;
  int height;
  std::vector<uint8_t> bgrx;  // top row first, pitch width * 4
};

Picture RandomPicture(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (auto& byte : p.bgrx) byte = static_cast<uint8_t>(random());
  return p;
}

// Coverage of source cell [j, j+1) by target cell i along an axis of n source and m target
// cells, as a fraction of the target cell.
double Coverage(int i, int j, int n, int m) {
  const double lo = static_cast<double>(i) * n / m;
  const double hi = static_cast<double>(i + 1) * n / m;
  const double overlap = std::min(hi, j + 1.0) - std::max(lo, static_cast<double>(j));
  return overlap > 0 ? overlap / (hi - lo) : 0.0;
}

// Exact area average of channel c at target (x, y).
double Reference(const Picture& p, int tw, int th, int x, int y, int c) {
  double sum = 0;
  for (int sy = 0; sy < p.height; ++sy) {
    const double wy = Coverage(y, sy, p.height, th);
    if (wy == 0) continue;
    for (int sx = 0; sx < p.width; ++sx) {
      const double wx = Coverage(x, sx, p.width, tw);
      if (wx == 0) continue;
      sum += wx * wy * p.bgrx[(static_cast<size_t>(sy) * p.width + sx) * 4 + c];
    }
  }
  return sum;
}

int Pitch(int width) { return (width * 3 + 3) & ~3; }

struct Sizes {
  int sw, sh, tw, th;
};

class AreaScalerSizes : public ::testing::TestWithParam<Sizes> {};

TEST_P(AreaScalerSizes, MatchesExactAreaAverage) {
  const Sizes s = GetParam();
  const Picture source = RandomPicture(s.sw, s.sh, 7);
  // With and without the wider vectors: both must give the same, correct picture.
  std::vector<uint8_t> results[2];
  for (bool avx2 : {true, false}) {
    Host::AreaScaler scaler(s.sw, s.sh, s.tw, s.th, avx2);
    std::vector<uint8_t>& target = results[avx2];
    target.assign(static_cast<size_t>(Pitch(s.tw)) * s.th, 0);
    scaler.Scale(source.bgrx.data(), s.sw * 4, target.data(), Pitch(s.tw), false);
  }
  EXPECT_EQ(results[0], results[1]);

  double worst = 0;
  for (int y = 0; y < s.th; ++y) {
    for (int x = 0; x < s.tw; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double got = results[1][static_cast<size_t>(y) * Pitch(s.tw) + x * 3 + c];
        worst = std::max(worst, std::abs(got - Reference(source, s.tw, s.th, x, y, c)));
      }
    }
  }
  // Two fixed-point passes with 1/256 weights: within two steps of the exact value.
  EXPECT_LE(worst, 2.0) << s.sw << "x" << s.sh << " -> " << s.tw << "x" << s.th;
}

TEST_P(AreaScalerSizes, KeepsPlainColourExact) {
  const Sizes s = GetParam();
  Picture source{s.sw, s.sh, std::vector<uint8_t>(static_cast<size_t>(s.sw) * s.sh * 4)};
  for (size_t i = 0; i < source.bgrx.size(); i += 4) {
    source.bgrx[i] = 17;
    source.bgrx[i + 1] = 200;
    source.bgrx[i + 2] = 255;
    source.bgrx[i + 3] = 99;  // unused byte, must not leak in
  }
  Host::AreaScaler scaler(s.sw, s.sh, s.tw, s.th);
  std::vector<uint8_t> target(static_cast<size_t>(Pitch(s.tw)) * s.th, 0);
  scaler.Scale(source.bgrx.data(), s.sw * 4, target.data(), Pitch(s.tw));
  for (int y = 0; y < s.th; ++y) {
    for (int x = 0; x < s.tw; ++x) {
      const uint8_t* px = &target[static_cast<size_t>(y) * Pitch(s.tw) + x * 3];
      ASSERT_EQ(px[0], 17) << x << "," << y;
      ASSERT_EQ(px[1], 200) << x << "," << y;
      ASSERT_EQ(px[2], 255) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ratios, AreaScalerSizes,
                         ::testing::Values(Sizes{192, 108, 128, 72},    // 2/3
                                           Sizes{137, 77, 128, 71},     // just below 1
                                           Sizes{64, 48, 64, 48},       // same size
                                           Sizes{100, 60, 7, 3},        // many taps
                                           Sizes{5, 4, 13, 9},          // enlarging
                                           Sizes{1, 1, 1, 1}, Sizes{9, 1, 2, 1},
                                           Sizes{300, 40, 199, 27}));  // vectors and tails

TEST(AreaScalerTest, WritesBottomUpAndLeavesRowPaddingAlone) {
  // 3 rows of 6 pixels, each row its own grey; halved in width, kept in height.
  const int sw = 6;
  const int sh = 3;
  std::vector<uint8_t> source(static_cast<size_t>(sw) * sh * 4);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      for (int c = 0; c < 3; ++c) source[(y * sw + x) * 4 + c] = static_cast<uint8_t>(10 + 100 * y);
    }
  }
  const int tw = 3;  // 9 bytes of pixels, pitch 12
  const int pitch = Pitch(tw);
  ASSERT_EQ(pitch, 12);
  std::vector<uint8_t> target(static_cast<size_t>(pitch) * sh, 0xEE);
  Host::AreaScaler scaler(sw, sh, tw, sh);
  scaler.Scale(source.data(), sw * 4, target.data(), pitch, true);
  for (int memoryRow = 0; memoryRow < sh; ++memoryRow) {
    const int screenRow = sh - 1 - memoryRow;
    for (int i = 0; i < tw * 3; ++i) {
      EXPECT_EQ(target[memoryRow * pitch + i], 10 + 100 * screenRow) << memoryRow << "/" << i;
    }
    for (int i = tw * 3; i < pitch; ++i) EXPECT_EQ(target[memoryRow * pitch + i], 0xEE);
  }
}

TEST(AreaScalerTest, RefusesEmptySizes) {
  EXPECT_THROW(Host::AreaScaler(0, 10, 5, 5), std::invalid_argument);
  EXPECT_THROW(Host::AreaScaler(10, 10, 5, 0), std::invalid_argument);
}

}  // namespace
