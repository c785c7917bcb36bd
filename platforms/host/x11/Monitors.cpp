// Monitor list from RandR 1.5 monitors, with Xinerama heads and then the whole screen as
// fallbacks, moved so that the primary monitor's top-left corner becomes (0, 0).
#include "platforms/host/Monitors.hpp"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include "platforms/host/XDisplay.hpp"

namespace Host {
namespace {

// Frame-buffer rectangles, primary first; `area` still in frame-buffer coordinates.
std::vector<Monitor> RandrMonitors(const XDisplay& display) {
  std::vector<Monitor> out;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display.get(), &eventBase, &errorBase) ||
      !XRRQueryVersion(display.get(), &major, &minor) || major * 100 + minor < 105) {
    return out;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display.get(), display.Root(), True, &count);
  for (int i = 0; i < count; ++i) {
    Monitor m;
    if (char* name = XGetAtomName(display.get(), monitors[i].name)) {
      m.name = name;
      XFree(name);
    }
    m.primary = monitors[i].primary != 0;
    m.area = {monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width,
              monitors[i].y + monitors[i].height};
    out.push_back(m);
  }
  if (monitors) XRRFreeMonitors(monitors);
  return out;
}

std::vector<Monitor> XineramaMonitors(const XDisplay& display) {
  std::vector<Monitor> out;
  int eventBase = 0;
  int errorBase = 0;
  if (!XineramaQueryExtension(display.get(), &eventBase, &errorBase) ||
      !XineramaIsActive(display.get())) {
    return out;
  }
  int count = 0;
  XineramaScreenInfo* screens = XineramaQueryScreens(display.get(), &count);
  for (int i = 0; i < count; ++i) {
    Monitor m;
    m.name = "head" + std::to_string(screens[i].screen_number);
    m.primary = (i == 0);  // Xinerama knows no primary; its first head is the usual choice
    m.area = {screens[i].x_org, screens[i].y_org, screens[i].x_org + screens[i].width,
              screens[i].y_org + screens[i].height};
    out.push_back(m);
  }
  if (screens) XFree(screens);
  return out;
}

bool SameRect(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

std::vector<Monitor> ListMonitors(const XDisplay& display) {
  int width = 0;
  int height = 0;
  display.CurrentSize(width, height);
  std::vector<Monitor> found = RandrMonitors(display);
  if (found.empty()) found = XineramaMonitors(display);
  if (found.empty()) {
    Monitor whole;
    whole.name = "screen";
    whole.area = {0, 0, width, height};
    found.push_back(whole);
  }

  std::vector<Monitor> clipped;
  for (Monitor m : found) {
    m.area.left = std::max(m.area.left, 0);
    m.area.top = std::max(m.area.top, 0);
    m.area.right = std::min(m.area.right, width);
    m.area.bottom = std::min(m.area.bottom, height);
    if (m.area.Width() <= 0 || m.area.Height() <= 0) continue;
    // Mirrored outputs show one picture: a rectangle already listed is the same monitor
    // (primary if either of them is).
    const auto same = std::find_if(clipped.begin(), clipped.end(),
                                   [&](const Monitor& seen) { return SameRect(seen.area, m.area); });
    if (same != clipped.end()) {
      same->primary = same->primary || m.primary;
      continue;
    }
    clipped.push_back(m);
  }
  if (clipped.empty()) return clipped;

  auto primary = std::find_if(clipped.begin(), clipped.end(), [](const Monitor& m) { return m.primary; });
  if (primary == clipped.end()) primary = clipped.begin();
  primary->primary = true;
  std::rotate(clipped.begin(), primary, primary + 1);

  const int originX = clipped.front().area.left;
  const int originY = clipped.front().area.top;
  for (Monitor& m : clipped) {
    m.frameX = m.area.left;
    m.frameY = m.area.top;
    m.area = {m.area.left - originX, m.area.top - originY, m.area.right - originX,
              m.area.bottom - originY};
  }
  return clipped;
}

std::vector<Monitor> ListMonitors(const std::string& displayName) {
  const XDisplay display(displayName);
  return ListMonitors(display);
}

}  // namespace Host
