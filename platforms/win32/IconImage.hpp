// The program's built-in icons (101-104) decoded into RGBA pixels, for the tray icon and the
// windows' own icons.
#pragma once

#include <cstdint>
#include <vector>

struct IconImage {
  int size = 0;                 // width and height
  std::vector<uint8_t> rgba;    // 4 bytes a pixel, straight alpha, rows top first
};

// Icon `id` in the stored size best scaled to `pixels`; false (and `out` unchanged) for an
// unknown number or a picture that does not decode.
bool LoadIconImage(int id, int pixels, IconImage& out);
