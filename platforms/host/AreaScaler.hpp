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
  void VerticalPass(const uint8_t* source, int sourcePitch, int y);
  void HorizontalPass(uint8_t* out) const;

  int sourceWidth_;
  int sourceHeight_;
  int targetWidth_;
  int targetHeight_;
  Axis columns_;
  Axis rows_;
  // The columns' taps in pairs, laid out for a multiply-add of two pixels' four channels:
  // per target pixel and pair, two source offsets in bytes and eight 16-bit weights.
  int pairs_ = 0;
  std::vector<int32_t> pairOffset_;
  std::vector<int16_t> pairWeight_;
  // One source-width row after the vertical pass, 4 bytes a pixel.
  std::vector<uint8_t> row_;
};

}  // namespace Host
