// The tray icon's picture: an RGBA copy of what the owner gave, fitted into the tray's square
// (area-averaged with premultiplied alpha, proportions kept, centred), and the pixel
// arithmetic that puts it on an X visual. No Xlib here, so it is tested on its own.
#pragma once

#include <cstdint>
#include <vector>

namespace Host {

class TrayImage {
 public:
  // 4 bytes a pixel: red, green, blue, alpha (straight alpha); rowBytes 0 means width * 4.
  void Set(int width, int height, const uint8_t* rgba, int rowBytes);
  bool Empty() const { return width_ <= 0 || height_ <= 0; }

  // The picture in a width x height area as premultiplied 0xAARRGGBB pixels, rows top
  // first; transparent where the picture does not reach.
  std::vector<uint32_t> Fitted(int width, int height) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint32_t> premultiplied_;  // 0xAARRGGBB
};

// A premultiplied 0xAARRGGBB pixel over an opaque 0xRRGGBB one; gives 0xRRGGBB.
uint32_t BlendOver(uint32_t source, uint32_t under);

// Where a TrueColor visual keeps red, green and blue (and, at depth 32, alpha in the bits no
// colour uses).
class VisualChannels {
 public:
  VisualChannels(unsigned long redMask, unsigned long greenMask, unsigned long blueMask);
  // 0xRRGGBB (the low 24 bits of `rgb`) and an alpha of 0-255 as the visual's pixel value.
  unsigned long Compose(uint32_t rgb, uint32_t alpha) const;
  // A pixel value as 0xRRGGBB.
  uint32_t Decompose(unsigned long pixel) const;

 private:
  struct Channel {
    unsigned long mask = 0;
    int shift = 0;
    unsigned long top = 0;  // largest value
  };
  static Channel Make(unsigned long mask);
  static unsigned long Place(uint32_t value, const Channel& channel);
  static uint32_t Take(unsigned long pixel, const Channel& channel);
  Channel red_, green_, blue_, alpha_;
};

}  // namespace Host
