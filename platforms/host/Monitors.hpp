// The monitors of the desktop in virtual-screen coordinates: the primary monitor's top-left
// corner is (0, 0), and monitors left of or above it have negative coordinates.
#pragma once

#include <string>
#include <vector>

namespace Host {

class XDisplay;

// Edges as the desktop counts them: right and bottom are one past the last pixel.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

struct Monitor {
  std::string name;
  bool primary = false;
  Rect area;         // virtual-screen coordinates
  int frameX = 0;    // where `area` starts in the display's frame buffer
  int frameY = 0;
};

// The primary monitor first, then the others in the display's order. Monitors are clipped
// to the frame buffer; one that lies wholly outside it is left out. A display that reports
// no monitors gives one monitor covering the whole screen.
std::vector<Monitor> ListMonitors(const XDisplay& display);
// Same, on a connection of its own to `displayName` ($DISPLAY when empty); throws
// Host::DisplayError when the display cannot be opened.
std::vector<Monitor> ListMonitors(const std::string& displayName = {});

}  // namespace Host
