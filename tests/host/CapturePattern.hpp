// The check of a captured picture of the fixture's test pattern, shared by the capture tests.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "XServerFixture.hpp"
#include "platforms/host/ScreenCapture.hpp"

// Checks the scaled picture at the centre of every pattern block that it shows whole.
inline void ExpectPatternAtBlockCentres(const Host::CapturedImage& image,
                                        const Host::Monitor& monitor, int tolerance) {
  const double ratioX = static_cast<double>(image.width) / monitor.area.Width();
  const double ratioY = static_cast<double>(image.height) / monitor.area.Height();
  int checked = 0;
  for (int fy = TestX::kPatternBlockHeight / 2; fy < monitor.frameY + monitor.area.Height();
       fy += TestX::kPatternBlockHeight) {
    for (int fx = TestX::kPatternBlockWidth / 2; fx < monitor.frameX + monitor.area.Width();
         fx += TestX::kPatternBlockWidth) {
      if (fx < monitor.frameX || fy < monitor.frameY) continue;
      const int x = static_cast<int>((fx - monitor.frameX) * ratioX);
      const int y = static_cast<int>((fy - monitor.frameY) * ratioY);
      const uint8_t* px = image.data + static_cast<size_t>(image.height - 1 - y) * image.pitch + x * 3;
      const TestX::Rgb want = TestX::TestPattern(fx, fy);
      ASSERT_NEAR(px[2], TestX::Red(want), tolerance) << "frame " << fx << "," << fy;
      ASSERT_NEAR(px[1], TestX::Green(want), tolerance) << "frame " << fx << "," << fy;
      ASSERT_NEAR(px[0], TestX::Blue(want), tolerance) << "frame " << fx << "," << fy;
      ++checked;
    }
  }
  EXPECT_GT(checked, 8);
}
