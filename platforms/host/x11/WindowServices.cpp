// Window services on X11: EWMH requests to the window manager for foreground and topmost,
// named XKB bells for the beep kinds, and the X Shape extension for window outlines. They use
// a connection of their own; window ids are global to the server, so the toolkit's windows
// can be named by id.
#include "platforms/host/WindowServices.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "backend/Log.hpp"
#include "platforms/host/XDisplay.hpp"

namespace Host {
namespace {

// _NET_WM_STATE actions.
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;
// EWMH source indications: 1 an application, 2 a pager acting for the user. Window managers
// with focus-stealing prevention (openbox among them) refuse an application's request to
// activate its own dialog without a fresh user timestamp, so the request speaks for the user,
// who asked for the dialog.
constexpr long kSourceApplication = 1;
constexpr long kSourceUser = 2;

std::mutex g_lock;

std::unique_ptr<XDisplay> g_display;
bool g_tried = false;

// The services' connection, opened at first use; null when there is no display.
XDisplay* Services() {
  if (!g_tried) {
    g_tried = true;
    try {
      g_display = std::make_unique<XDisplay>();
    } catch (const DisplayError&) {
      LOG_ERROR("Window services: no X display");
    }
  }
  return g_display.get();
}

Atom Intern(::Display* display, const char* name) { return XInternAtom(display, name, False); }

void SendToRoot(::Display* display, Window window, Atom type, long l0, long l1, long l2,
                long l3) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.serial = 0;
  event.xclient.send_event = True;
  event.xclient.display = display;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// Whether a window manager has taken the window over: it sets WM_STATE while it manages it.
bool IsManaged(::Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, Intern(display, "WM_STATE"), 0, 2,
                                        False, AnyPropertyType, &type, &format, &count, &after,
                                        &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

// Adds or removes `state` in the window's own _NET_WM_STATE property, which the manager reads
// when it maps the window.
void ChangeStateProperty(::Display* display, Window window, Atom state, bool add) {
  const Atom netWmState = Intern(display, "_NET_WM_STATE");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> states;
  if (XGetWindowProperty(display, window, netWmState, 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (atoms[i] != state) states.push_back(atoms[i]);
  }
  if (data) XFree(data);
  if (add) states.push_back(state);
  XChangeProperty(display, window, netWmState, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(states.data()),
                  static_cast<int>(states.size()));
}

void ReportTrap(XErrorTrap& trap, const char* what, NativeWindow window) {
  if (const int code = trap.Sync())
    LOG_ERROR(what << " of window " << window << " failed: X error " << code);
}

}  // namespace

void BringToForeground(NativeWindow window) {
  std::lock_guard<std::mutex> guard(g_lock);
  XDisplay* const services = Services();
  if (!services || !window) return;
  ::Display* const display = services->get();
  XErrorTrap trap(*services);
  SendToRoot(display, window, Intern(display, "_NET_ACTIVE_WINDOW"), kSourceUser, CurrentTime,
             0, 0);
  XRaiseWindow(display, window);
  ReportTrap(trap, "Raising", window);
}

void LeaveFocusWhenMapped(_XDisplay* toolkit, NativeWindow window) {
  if (!toolkit) return;
  const Atom userTime = Intern(toolkit, "_NET_WM_USER_TIME");
  if (!window) return;
  const unsigned long never = 0;
  XChangeProperty(toolkit, window, userTime, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&never), 1);
}

void SetTopmost(NativeWindow window, bool topmost) {
  std::lock_guard<std::mutex> guard(g_lock);
  XDisplay* const services = Services();
  if (!services || !window) return;
  ::Display* const display = services->get();
  XErrorTrap trap(*services);
  const Atom above = Intern(display, "_NET_WM_STATE_ABOVE");
  // A manager takes a window over with the server grabbed, so this request lands either
  // before it (the property is read) or after it (the message is handled).
  if (!IsManaged(display, window)) ChangeStateProperty(display, window, above, topmost);
  SendToRoot(display, window, Intern(display, "_NET_WM_STATE"),
             topmost ? kStateAdd : kStateRemove, static_cast<long>(above), 0,
             kSourceApplication);
  ReportTrap(trap, "Changing the layer", window);
}

std::string SoundName(unsigned sound) {
  switch (static_cast<Sound>(sound)) {
    case Sound::Hand: return "vantrell.hand";
    case Sound::Question: return "vantrell.question";
    case Sound::Exclamation: return "vantrell.exclamation";
    case Sound::Asterisk: return "vantrell.asterisk";
    case Sound::Ok: break;
  }
  return "vantrell.ok";
}

void PlaySound(unsigned sound) {
  std::lock_guard<std::mutex> guard(g_lock);
  XDisplay* const services = Services();
  if (!services) return;
  ::Display* const display = services->get();
  const Atom name = Intern(display, SoundName(sound).c_str());
  if (!XkbBell(display, None, 0, name)) LOG_ERROR("No bell: the X server lacks XKB");
  XFlush(display);
}

std::vector<std::vector<ShapeRect>> MaskRegionChunks(const ShapeMask& mask) {
  std::vector<std::vector<ShapeRect>> chunks;
  if (!mask.bits || mask.width <= 0 || mask.height <= 0) return chunks;
  const int bytesPerLine = (mask.width + 7) / 8;
  std::vector<ShapeRect> current;
  auto isSet = [&](const unsigned char* row, int x) { return (row[x / 8] >> (x % 8)) & 1; };
  for (int y = 0; y < mask.height; ++y) {
    const unsigned char* row = mask.bits + static_cast<std::size_t>(y) * bytesPerLine;
    for (int x = 0; x < mask.width;) {
      while (x < mask.width && !isSet(row, x)) ++x;
      if (x >= mask.width) break;
      const int x0 = x;
      while (x < mask.width && isSet(row, x)) ++x;
      current.push_back(ShapeRect{x0, y, x - x0, 1});
      if (static_cast<int>(current.size()) == kShapeChunk) {
        chunks.push_back(std::move(current));
        current.clear();
      }
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

void SetWindowShape(NativeWindow window, const ShapeMask& mask) {
  const std::vector<std::vector<ShapeRect>> chunks = MaskRegionChunks(mask);
  std::lock_guard<std::mutex> guard(g_lock);
  XDisplay* const services = Services();
  if (!services || !window) return;
  ::Display* const display = services->get();
  XErrorTrap trap(*services);
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(display, &event_base, &error_base)) {
    LOG_ERROR("No window shape: the X server lacks the Shape extension");
    return;
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::vector<XRectangle> rects;
    rects.reserve(chunks[i].size());
    for (const ShapeRect& r : chunks[i])
      rects.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                                 static_cast<unsigned short>(r.width),
                                 static_cast<unsigned short>(r.height)});
    XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), i == 0 ? ShapeSet : ShapeUnion,
                            YXBanded);
  }
  // No set bit: an empty outline, as the empty region is.
  if (chunks.empty())
    XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet,
                            YXBanded);
  ReportTrap(trap, "Setting the shape", window);
}

void ClearWindowShape(NativeWindow window) {
  std::lock_guard<std::mutex> guard(g_lock);
  XDisplay* const services = Services();
  if (!services || !window) return;
  ::Display* const display = services->get();
  XErrorTrap trap(*services);
  XShapeCombineMask(display, window, ShapeBounding, 0, 0, None, ShapeSet);
  ReportTrap(trap, "Clearing the shape", window);
}

}  // namespace Host
