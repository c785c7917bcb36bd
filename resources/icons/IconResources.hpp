// The program's own icons, built into it: icon resources 101 to 104 (one outline in blue,
// green, red and dark grey), each as PNG files of 256, 128, 48, 32 and 16 pixels square.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Resources {

// Icon resource numbers, as the user interface names its icons.
constexpr int kIconBlue = 101;      // the notification-area icon before any state is shown
constexpr int kIconGreen = 102;     // tracking
constexpr int kIconRed = 103;       // signed out, and while starting
constexpr int kIconDarkGrey = 104;  // signed in, not tracking

// The bytes of one PNG file (8-bit RGBA, square), alive for the whole process.
struct PngBytes {
  const uint8_t* data;
  size_t size;
  int pixels;  // width and height
};

// Icon `id` at exactly `pixels` (256, 128, 48, 32 or 16); null for any other number or size.
const PngBytes* IconPng(int id, int pixels);

// Icon `id` in the size best scaled to `pixels`: the smallest that is not smaller, else the
// largest; null for an unknown number. For the tray, for example:
//   const PngBytes* png = IconPngFor(kIconRed, 48);
//   Fl_PNG_Image image(nullptr, png->data, static_cast<int>(png->size));  // d() == 4
//   trayIcon.SetImage(image.w(), image.h(), reinterpret_cast<const uint8_t*>(image.data()[0]));
const PngBytes* IconPngFor(int id, int pixels);

}  // namespace Resources
