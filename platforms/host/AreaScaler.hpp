// Area-averaging scaler for captured screens: each target pixel is the mean of the source area
// it covers, which keeps text and thin lines readable when a screen is shrunk.
#pragma once

#include <cstdint>
#include <vector>

namespace Host {

class AreaScaler {
 public:
  // Prepares the weights for scaling a sourceWidth x sourceHeight picture to
  // targetWidth x targetHeight (each at least 1; enlarging works too).
  AreaScaler(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);

  // source: rows of sourcePitch bytes, 4 bytes a pixel (blue, green, red, unused), top row
  // first. target: 24-bit pixels (blue, green, red), rows of targetPitch bytes; with
  // bottomUp the bottom row comes first in memory.
  void Scale(const uint8_t* source, int sourcePitch, uint8_t* target, int targetPitch,
             bool bottomUp = true);

  int SourceWidth() const { return sourceWidth_; }
  int SourceHeight() const { return sourceHeight_; }
  int TargetWidth() const { return targetWidth_; }
  int TargetHeight() const { return targetHeight_; }

 private:
  // For every target position along one axis: `taps` source positions and their weights,
  // which sum to 256.
  struct Axis {
    int taps = 0;
    std::vector<int32_t> index;
    std::vector<uint16_t> weight;
  };
  static Axis MakeAxis(int source, int target);
  const uint16_t* ScaledRow(const uint8_t* source, int sourcePitch, int row);

  int sourceWidth_;
  int sourceHeight_;
  int targetWidth_;
  int targetHeight_;
  Axis columns_;
  Axis rows_;
  // Recent source rows after the horizontal pass (3 values a target pixel, times 256),
  // reused by neighbouring target rows.
  std::vector<uint16_t> cache_;
  std::vector<int> cachedRow_;
};

}  // namespace Host
