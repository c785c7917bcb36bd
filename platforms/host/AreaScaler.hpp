// Area-averaging scaler for captured screens: each target pixel is the mean of the source area
// it covers, which keeps text and thin lines readable when a screen is shrunk.
#pragma once

#include <cstdint>
#include <vector>

namespace Host {

class AreaScaler {
 public:
  // Prepares the weights for scaling a sourceWidth x sourceHeight picture to
  // targetWidth x targetHeight (each at least 1; enlarging works too). allowAvx2 = false
  // keeps to the vector width every x86-64 has, whatever the processor offers.
  AreaScaler(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
             bool allowAvx2 = true);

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
  void VerticalPass(const uint8_t* source, int sourcePitch, int y);
  void HorizontalPass(uint8_t* out) const;

  int sourceWidth_;
  int sourceHeight_;
  int targetWidth_;
  int targetHeight_;
  Axis columns_;
  Axis rows_;
  // The columns' taps, which are neighbouring source pixels, in pairs: per target pixel the
  // byte offset of its first source pixel, and per pair eight 16-bit weights (the first
  // pixel's four channels, then the second's).
  int pairs_ = 0;
  std::vector<int32_t> firstOffset_;
  std::vector<uint16_t> pairWeight_;
  // One source-width row after the vertical pass, 4 bytes a pixel, plus slack for reading
  // a pair's second pixel past the end (its weight is then 0).
  std::vector<uint8_t> row_;
  bool avx2_ = false;
};

}  // namespace Host
