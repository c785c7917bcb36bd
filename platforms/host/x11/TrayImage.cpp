// Scaling and pixel packing for the tray icon; see TrayImage.hpp.
#include "platforms/host/x11/TrayImage.hpp"

#include <algorithm>

namespace Host {

// Converts each straight-alpha pixel to premultiplied 0xAARRGGBB, rounding to nearest; for example
// red 200 at alpha 128 becomes (200*128+127)/255 = 100.
void TrayImage::Set(int width, int height, const uint8_t* rgba, int rowBytes) {
  // A size of zero or less, or no data, leaves the image empty, so Redraw only clears the icon
  // window.
  if (width <= 0 || height <= 0 || !rgba) {
    width_ = height_ = 0;
    premultiplied_.clear();
    return;
  }
  // A rowBytes of zero or less means tightly packed rows.
  if (rowBytes <= 0) rowBytes = width * 4;
  width_ = width;
  height_ = height;
  premultiplied_.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = rgba + static_cast<size_t>(y) * rowBytes;
    for (int x = 0; x < width; ++x) {
      const uint32_t r = row[4 * x], g = row[4 * x + 1], b = row[4 * x + 2], a = row[4 * x + 3];
      premultiplied_[static_cast<size_t>(y) * width + x] =
          a << 24 | (r * a + 127) / 255 << 16 | (g * a + 127) / 255 << 8 | (b * a + 127) / 255;
    }
  }
}

// For a 32 x 16 picture in a 24 x 24 area, fitH = 16*24/32 = 12 fits, so the picture fills rows 6
// to 17 and the rows around it stay transparent zero.
std::vector<uint32_t> TrayImage::Fitted(int width, int height) const {
  std::vector<uint32_t> out(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0), 0);
  if (Empty() || width <= 0 || height <= 0) return out;
  // The largest size of the picture's proportions that fits, centred.
  int fitW = width;
  int fitH = static_cast<int>(static_cast<int64_t>(height_) * width / width_);
  if (fitH > height) {
    fitH = height;
    fitW = static_cast<int>(static_cast<int64_t>(width_) * height / height_);
  }
  // A very thin picture, such as 100 x 1 into 24 x 24, gives fitH 0. Raising it to 1 keeps a
  // visible row and keeps the divisions below from dividing by zero.
  fitW = std::max(fitW, 1);
  fitH = std::max(fitH, 1);
  const int left = (width - fitW) / 2;
  const int top = (height - fitH) / 2;

  for (int ty = 0; ty < fitH; ++ty) {
    // The source rows this target row covers (at least one, so enlarging repeats pixels).
    const int y0 = static_cast<int>(static_cast<int64_t>(ty) * height_ / fitH);
    // Shrinking 32 rows to 12 gives target row 1 the source rows 2 to 4 (y0 = 2, y1 = 64/12 = 5).
    // Enlarging 16 rows to 24 gives y1 = 32/24 = 1, so the max keeps one row.
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(ty + 1) * height_ / fitH));
    for (int tx = 0; tx < fitW; ++tx) {
      const int x0 = static_cast<int>(static_cast<int64_t>(tx) * width_ / fitW);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(tx + 1) * width_ / fitW));
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const uint32_t p = premultiplied_[static_cast<size_t>(y) * width_ + x];
          for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xff;
        }
      }
      // The span is never empty, so n is at least 1. Adding n/2 makes the average round to
      // nearest.
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      uint32_t pixel = 0;
      // The alpha byte is averaged like the colours, so the result stays premultiplied.
      for (int c = 0; c < 4; ++c) pixel |= static_cast<uint32_t>((sum[c] + n / 2) / n) << (8 * c);
      out[static_cast<size_t>(top + ty) * width + left + tx] = pixel;
    }
  }
  return out;
}

// Each channel is s + u*(255-alpha)/255, capped at 255. For example, red 100 at alpha 128 over red
// 214 gives 100 + 107 = 207.
uint32_t BlendOver(uint32_t source, uint32_t under) {
  const uint32_t inverse = 255 - (source >> 24);
  uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t s = (source >> shift) & 0xff;
    const uint32_t u = (under >> shift) & 0xff;
    out |= std::min<uint32_t>(255, s + (u * inverse + 127) / 255) << shift;
  }
  return out;
}

// Alpha takes whichever of the low 32 bits no colour mask covers.
VisualChannels::VisualChannels(unsigned long redMask, unsigned long greenMask,
                               unsigned long blueMask)
    : red_(Make(redMask)), green_(Make(greenMask)), blue_(Make(blueMask)),
      alpha_(Make(0xffffffffUL & ~(redMask | greenMask | blueMask))) {}

// shift is the mask's lowest set bit and top the mask moved down to bit 0; for 0xf800 that is
// shift 11 and top 31.
VisualChannels::Channel VisualChannels::Make(unsigned long mask) {
  Channel channel;
  channel.mask = mask;
  if (!mask) return channel;
  while (!((mask >> channel.shift) & 1)) ++channel.shift;
  channel.top = mask >> channel.shift;
  return channel;
}

// Scales 0-255 to 0..top, rounding; for example 200 with a top of 31 becomes 24.
unsigned long VisualChannels::Place(uint32_t value, const Channel& channel) {
  if (!channel.mask) return 0;
  return ((value * channel.top + 127) / 255) << channel.shift & channel.mask;
}

// Reverses Place; for example 24 with a top of 31 gives back (24*255+15)/31 = 197.
uint32_t VisualChannels::Take(unsigned long pixel, const Channel& channel) {
  if (!channel.mask) return 0;
  return static_cast<uint32_t>((((pixel & channel.mask) >> channel.shift) * 255 + channel.top / 2) /
                               channel.top);
}

unsigned long VisualChannels::Compose(uint32_t rgb, uint32_t alpha) const {
  return Place((rgb >> 16) & 0xff, red_) | Place((rgb >> 8) & 0xff, green_) |
         Place(rgb & 0xff, blue_) | Place(alpha & 0xff, alpha_);
}

uint32_t VisualChannels::Decompose(unsigned long pixel) const {
  return Take(pixel, red_) << 16 | Take(pixel, green_) << 8 | Take(pixel, blue_);
}

}  // namespace Host
