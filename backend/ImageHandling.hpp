// The record in which the platform hands one captured screen to the tracking core, and its
// encoding as a JPEG stream.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace ImageHandling {

// Numbered as TurboJPEG numbers its pixel formats, and passed to it unchanged.
enum PixelFormat {
  PF_RGB = 0,
  PF_BGR = 1,
  PF_RGBX = 2,
  PF_BGRX = 3,
  PF_XBGR = 4,
  PF_XRGB = 5,
  PF_GRAY = 6,
  PF_RGBA = 7,
  PF_BGRA = 8,
  PF_ABGR = 9,
  PF_ARGB = 10,
};

struct ScreenInfo {
  uint16_t display = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t x = 0;
  int16_t y = 0;
};

// Does not own its pixels: they are valid only while the callback that receives it runs.
struct ImageData {
  const uint8_t* data = nullptr;
  ScreenInfo screen;
  int pitch = 0;
  PixelFormat pixelFormat = PF_RGB;
  bool upsidedown = false;
};

// Encodes the image (4:2:0, the given quality) and writes it in one write; writes nothing
// when the compressor fails.
void saveImageToJPEGFile(const ImageData& image, std::ostream* jpegOut, int quality);
// The same through an open file descriptor, which stays open; false when no whole JPEG was
// written: errno tells why a write failed, and is 0 when the compressor or its library failed
// and nothing was written.
bool saveImageToJPEGFile(const ImageData& image, int fd, int quality);

// The encoder's library is opened by the first encoding after it was released; an encoding
// whose library cannot be opened writes nothing and leaves an error record. ReleaseEncoder
// closes it once the screenshots of a capture are written.
void ReleaseEncoder();
// Whether the encoder's library is open now.
bool EncoderLoaded();
// The library opened for encoding from now on (empty: the usual one); for tests of a missing
// library.
void UseEncoderLibrary(const std::string& name);

}  // namespace ImageHandling
