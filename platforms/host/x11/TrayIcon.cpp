// The notification-area icon on X11: the freedesktop system-tray protocol (an XEmbed client
// docked with the _NET_SYSTEM_TRAY_S<n> selection owner), the icon drawn at the size the tray
// gives it, and a tooltip of our own (an override-redirect window drawn with Xft). Asks the
// X server for its own connection; one epoll descriptor gathers the connection, the
// tooltip's delay and a wake-up for events Xlib has already read.
#include "platforms/host/TrayIcon.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xft/Xft.h>

#include "backend/Log.hpp"
#include "platforms/host/Utf8Text.hpp"
#include "platforms/host/XDisplay.hpp"
#include "platforms/host/x11/TrayImage.hpp"

namespace Host {
namespace {

constexpr long kSystemTrayRequestDock = 0;
constexpr long kXembedMapped = 1;
// Size asked for before the tray says what it gives.
constexpr int kDefaultIconSize = 24;
// Pointer rest before the tooltip shows, as common desktops do.
constexpr long kTooltipDelayMs = 500;
// Presses of one button closer than this (and within a few pixels) make a double click.
constexpr Time kDoubleClickMs = 400;
constexpr int kDoubleClickSlop = 4;
constexpr int kTooltipPadding = 4;
// How often a running tray may let go of the icon within a minute before the icon waits for
// the next tray instead: a tray that refuses it every time must not keep us asking.
constexpr int kMaxRedocks = 3;
constexpr std::chrono::seconds kRedockWindow{60};

// A file descriptor closed with its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct TrayIcon::State {
  explicit State(const std::string& displayName) : display(displayName) {}

  XDisplay display;
  MouseCallback onMouse;
  std::function<void()> busyMoment;  // tests only
  int screen = 0;
  Window root = 0;
  Atom selection = 0;
  Atom managerAtom = 0;
  Atom opcodeAtom = 0;
  Atom visualAtom = 0;
  Atom xembedInfoAtom = 0;
  Atom netWmNameAtom = 0;
  Atom utf8Atom = 0;
  Atom windowTypeAtom = 0;
  Atom tooltipTypeAtom = 0;

  OwnedFd epoll{epoll_create1(EPOLL_CLOEXEC)};
  OwnedFd timer{timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)};
  OwnedFd wake{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

  // The tray and our window in it; `icon` is 0 while no tray manager holds one of ours.
  Window manager = 0;
  Window icon = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;
  bool ownColormap = false;
  bool docked = false;
  // The times the running tray let go of the icon and got it again, counted from the first.
  int redocks = 0;
  std::chrono::steady_clock::time_point firstRedock;
  int width = kDefaultIconSize;
  int height = kDefaultIconSize;
  bool needsRedraw = false;

  TrayImage image;

  // The last press, for double clicks.
  unsigned lastButton = 0;
  Time lastPressTime = 0;
  int lastPressX = 0;
  int lastPressY = 0;
  bool lastPressWasDouble = false;

  std::string tooltipText;
  Window tooltip = 0;
  XftFont* font = nullptr;
  bool pointerInside = false;
  int pointerX = 0;
  int pointerY = 0;

  ~State();
  void Dock(Window owner);
  void Undock();
  Window FindManager();
  void ChooseVisual(Window owner);
  void HandleEvent(XEvent& event);
  void HandleButton(const XButtonEvent& event, bool press);
  void Redraw();
  void ArmTooltip(bool arm);
  void ShowTooltip();
  void HideTooltip();
  void PlaceTooltip();
  void PaintTooltip();
  // Xlib may have read events while answering a request of ours; the descriptor would not
  // show them, so the wake-up does.
  void WakeForQueuedEvents();
  void Report(TrayMouseEvent event, int x, int y) {
    if (onMouse) onMouse(event, x, y);
  }
};

TrayIcon::State::~State() {
  HideTooltip();
  if (font) XftFontClose(display.get(), font);
  Undock();
  XSync(display.get(), False);
}

Window TrayIcon::State::FindManager() { return XGetSelectionOwner(display.get(), selection); }

// The tray's _NET_SYSTEM_TRAY_VISUAL when it names one (32 bits: our icon blends with the
// tray by its alpha), else the screen's default visual over the tray's own background.
void TrayIcon::State::ChooseVisual(Window owner) {
  ::Display* d = display.get();
  visual = DefaultVisual(d, screen);
  depth = DefaultDepth(d, screen);
  colormap = DefaultColormap(d, screen);
  ownColormap = false;

  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap(display);
  if (XGetWindowProperty(d, owner, visualAtom, 0, 1, False, XA_VISUALID, &type, &format, &count,
                         &after, &data) != Success ||
      !data) {
    return;
  }
  const VisualID wanted = count == 1 && format == 32 ? *reinterpret_cast<unsigned long*>(data) : 0;
  XFree(data);
  if (!wanted) return;
  XVisualInfo pattern{};
  pattern.visualid = wanted;
  pattern.screen = screen;
  int found = 0;
  XVisualInfo* info = XGetVisualInfo(d, VisualIDMask | VisualScreenMask, &pattern, &found);
  if (!info) return;
  if (found > 0 && info[0].c_class == TrueColor) {
    visual = info[0].visual;
    depth = info[0].depth;
    if (visual != DefaultVisual(d, screen)) {
      colormap = XCreateColormap(d, root, visual, AllocNone);
      ownColormap = true;
    }
  }
  XFree(info);
}

void TrayIcon::State::Dock(Window owner) {
  ::Display* d = display.get();
  Undock();
  manager = owner;
  // The tray may end at any moment, also while we dock; its window's errors end only this
  // attempt, and its MANAGER announcement brings the next one.
  XErrorTrap trap(display);
  // The tray's end shows as its window's destruction.
  XSelectInput(d, manager, StructureNotifyMask);
  ChooseVisual(manager);

  XSetWindowAttributes attributes{};
  unsigned long mask = CWEventMask | CWColormap | CWBorderPixel;
  attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask |
                          ButtonReleaseMask | EnterWindowMask | LeaveWindowMask |
                          PointerMotionMask;
  attributes.colormap = colormap;
  attributes.border_pixel = 0;
  if (visual == DefaultVisual(d, screen)) {
    attributes.background_pixmap = ParentRelative;
    mask |= CWBackPixmap;
  } else {
    attributes.background_pixel = 0;
    mask |= CWBackPixel;
  }
  icon = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                       0, depth, InputOutput, visual, mask, &attributes);

  XClassHint classHint{const_cast<char*>("vantrell"), const_cast<char*>("Vantrell")};
  XSetClassHint(d, icon, &classHint);
  XStoreName(d, icon, "Vantrell");
  // Trays built on toolkit sockets size an icon by its minimum size, else as 1 x 1.
  XSizeHints hints{};
  hints.flags = PMinSize | PBaseSize;
  hints.min_width = hints.base_width = kDefaultIconSize;
  hints.min_height = hints.base_height = kDefaultIconSize;
  XSetWMNormalHints(d, icon, &hints);
  const long info[2] = {0, kXembedMapped};
  XChangeProperty(d, icon, xembedInfoAtom, xembedInfoAtom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);

  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = manager;
  request.xclient.message_type = opcodeAtom;
  request.xclient.format = 32;
  request.xclient.data.l[0] = CurrentTime;
  request.xclient.data.l[1] = kSystemTrayRequestDock;
  request.xclient.data.l[2] = static_cast<long>(icon);
  XSendEvent(d, manager, False, NoEventMask, &request);
  if (trap.Sync() != 0) {
    LOG_DEBUG("The system tray left while the icon docked");
    Undock();
  }
}

void TrayIcon::State::Undock() {
  ::Display* d = display.get();
  HideTooltip();
  if (icon) {
    XErrorTrap trap(display);
    XDestroyWindow(d, icon);
    trap.Sync();
  }
  if (ownColormap) XFreeColormap(d, colormap);
  ownColormap = false;
  icon = 0;
  manager = 0;
  docked = false;
}

void TrayIcon::State::HandleEvent(XEvent& event) {
  ::Display* d = display.get();
  switch (event.type) {
    case ClientMessage:
      // A tray manager started (or restarted): it announces its selection on the root window.
      if (event.xclient.window == root && event.xclient.message_type == managerAtom &&
          static_cast<Atom>(event.xclient.data.l[1]) == selection) {
        LOG_DEBUG("A system tray appeared; docking the icon");
        redocks = 0;
        Dock(static_cast<Window>(event.xclient.data.l[2]));
      }
      break;
    case DestroyNotify:
      if (manager && event.xdestroywindow.window == manager) {
        LOG_DEBUG("The system tray went away; the icon docks again when one appears");
        Undock();
      } else if (icon && event.xdestroywindow.window == icon) {
        icon = 0;
        docked = false;
      }
      break;
    case ReparentNotify:
      if (event.xreparent.window == icon) {
        const bool wasDocked = docked;
        docked = event.xreparent.parent != root;
        LOG_DEBUG((docked ? "The system tray took the icon" : "The icon is out of the system tray"));
        // A tray that ends gives its icons back to the root window before its own window goes;
        // one that lets go of the icon while it keeps the selection (trayer does, now and then,
        // on a busy machine) gets it again, or the user would have no icon until it restarts.
        if (wasDocked && !docked && manager && FindManager() == manager) {
          const auto now = std::chrono::steady_clock::now();
          if (redocks == 0 || now - firstRedock > kRedockWindow) {
            redocks = 0;
            firstRedock = now;
          }
          if (redocks < kMaxRedocks) {
            ++redocks;
            LOG_INFO("The system tray let go of the icon; docking it again");
            Dock(manager);
          } else {
            LOG_ERROR("The system tray keeps letting go of the icon; it docks again when a tray "
                      "starts");
          }
        }
      }
      break;
    case ConfigureNotify:
      if (event.xconfigure.window == icon &&
          (event.xconfigure.width != width || event.xconfigure.height != height)) {
        width = event.xconfigure.width;
        height = event.xconfigure.height;
        needsRedraw = true;
      }
      break;
    case Expose:
      if (event.xexpose.window == icon) needsRedraw = true;
      if (event.xexpose.window == tooltip && event.xexpose.count == 0) PaintTooltip();
      break;
    case ButtonPress:
    case ButtonRelease:
      if (event.xbutton.window == icon) HandleButton(event.xbutton, event.type == ButtonPress);
      break;
    case MotionNotify:
      if (event.xmotion.window == icon) {
        // Only the latest position of a burst matters.
        while (XCheckTypedWindowEvent(d, icon, MotionNotify, &event)) {
        }
        pointerX = event.xmotion.x_root;
        pointerY = event.xmotion.y_root;
        Report(TrayMouseMove, pointerX, pointerY);
      }
      break;
    case EnterNotify:
      if (event.xcrossing.window == icon) {
        pointerInside = true;
        pointerX = event.xcrossing.x_root;
        pointerY = event.xcrossing.y_root;
        ArmTooltip(true);
      }
      break;
    case LeaveNotify:
      if (event.xcrossing.window == icon && event.xcrossing.detail != NotifyInferior) {
        pointerInside = false;
        ArmTooltip(false);
        HideTooltip();
      }
      break;
    default:
      break;
  }
}

void TrayIcon::State::HandleButton(const XButtonEvent& event, bool press) {
  struct Events {
    TrayMouseEvent down, up, doubleClick;
  };
  Events events{};
  switch (event.button) {
    case Button1:
      events = {TrayLeftButtonDown, TrayLeftButtonUp, TrayLeftButtonDoubleClick};
      break;
    case Button2:
      events = {TrayMiddleButtonDown, TrayMiddleButtonUp, TrayMiddleButtonDoubleClick};
      break;
    case Button3:
      events = {TrayRightButtonDown, TrayRightButtonUp, TrayRightButtonDoubleClick};
      break;
    default:
      return;  // wheel steps are no clicks
  }
  ArmTooltip(false);
  HideTooltip();
  if (!press) {
    Report(events.up, event.x_root, event.y_root);
    return;
  }
  const bool isDouble = !lastPressWasDouble && event.button == lastButton &&
                        event.time - lastPressTime <= kDoubleClickMs &&
                        std::abs(event.x_root - lastPressX) <= kDoubleClickSlop &&
                        std::abs(event.y_root - lastPressY) <= kDoubleClickSlop;
  lastButton = event.button;
  lastPressTime = event.time;
  lastPressX = event.x_root;
  lastPressY = event.y_root;
  lastPressWasDouble = isDouble;
  Report(isDouble ? events.doubleClick : events.down, event.x_root, event.y_root);
}

void TrayIcon::State::Redraw() {
  needsRedraw = false;
  if (!icon || width <= 0 || height <= 0) return;
  ::Display* d = display.get();
  const bool argbVisual = depth == 32;
  XImage* background = nullptr;
  {
    // Over the tray's own background: what the server shows in our window once cleared
    // (ParentRelative), read back. It fails only while the window is not viewable.
    XErrorTrap trap(display);
    XClearWindow(d, icon);
    if (!argbVisual) {
      background = XGetImage(d, icon, 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), AllPlanes, ZPixmap);
    }
    if (trap.Sync() != 0 && background) {
      XDestroyImage(background);
      background = nullptr;
    }
  }
  if (image.Empty()) {
    if (background) XDestroyImage(background);
    return;
  }
  const std::vector<uint32_t> pixels = image.Fitted(width, height);  // premultiplied ARGB

  XImage* out = background;
  if (!out) {
    out = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                       static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!out) return;
    out->data = static_cast<char*>(std::calloc(static_cast<size_t>(out->bytes_per_line), height));
  }
  const VisualChannels channels(visual->red_mask, visual->green_mask, visual->blue_mask);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t source = pixels[static_cast<size_t>(y) * width + x];
      if (argbVisual) {
        XPutPixel(out, x, y, channels.Compose(source, source >> 24));
        continue;
      }
      const uint32_t under = background ? channels.Decompose(XGetPixel(out, x, y)) : 0xd6d6d6;
      XPutPixel(out, x, y, channels.Compose(BlendOver(source, under), 0));
    }
  }
  GC gc = XCreateGC(d, icon, 0, nullptr);
  XErrorTrap trap(display);
  XPutImage(d, icon, gc, out, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  trap.Sync();
  XFreeGC(d, gc);
  XDestroyImage(out);
}

void TrayIcon::State::ArmTooltip(bool arm) {
  itimerspec when{};
  if (arm && !tooltip && !tooltipText.empty()) {
    when.it_value.tv_sec = kTooltipDelayMs / 1000;
    when.it_value.tv_nsec = (kTooltipDelayMs % 1000) * 1000000;
  }
  timerfd_settime(timer.get(), 0, &when, nullptr);
}

void TrayIcon::State::ShowTooltip() {
  if (tooltip || tooltipText.empty() || !icon) return;
  ::Display* d = display.get();
  if (!font) font = XftFontOpenName(d, screen, "sans-serif:pixelsize=13");
  if (!font) return;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0xffffe1;  // the pale yellow tooltips traditionally have
  attributes.border_pixel = BlackPixel(d, screen);
  attributes.save_under = True;
  tooltip = XCreateWindow(d, root, 0, 0, 1, 1, 1, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWSaveUnder,
                          &attributes);
  XSelectInput(d, tooltip, ExposureMask);
  const Atom type = tooltipTypeAtom;
  XChangeProperty(d, tooltip, windowTypeAtom, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  PlaceTooltip();
  XMapRaised(d, tooltip);
}

// Sizes the tooltip to its text, places it below the pointer (above it near the bottom of
// the screen, left of it near the right edge) and names it after the text it shows.
void TrayIcon::State::PlaceTooltip() {
  ::Display* d = display.get();
  const std::string shown = FirstCharacters(ValidUtf8(tooltipText), kTrayTooltipCharacters);
  XGlyphInfo extents{};
  XftTextExtentsUtf8(d, font, reinterpret_cast<const FcChar8*>(shown.data()),
                     static_cast<int>(shown.size()), &extents);
  const int padding = kTooltipPadding;
  const int w = extents.xOff + 2 * padding;
  const int h = font->ascent + font->descent + 2 * padding;
  const int screenW = DisplayWidth(d, screen);
  const int screenH = DisplayHeight(d, screen);
  int x = std::min(pointerX + 8, screenW - w - 2);
  int y = pointerY + 20;
  if (y + h + 2 > screenH) y = pointerY - h - 10;
  x = std::max(x, 0);
  y = std::max(y, 0);
  XMoveResizeWindow(d, tooltip, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));

  XChangeProperty(d, tooltip, netWmNameAtom, utf8Atom, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(shown.data()),
                  static_cast<int>(shown.size()));
}

void TrayIcon::State::PaintTooltip() {
  if (!tooltip || !font) return;
  ::Display* d = display.get();
  const std::string shown = FirstCharacters(ValidUtf8(tooltipText), kTrayTooltipCharacters);
  const int padding = kTooltipPadding;
  XClearWindow(d, tooltip);
  XftDraw* draw = XftDrawCreate(d, tooltip, DefaultVisual(d, screen), DefaultColormap(d, screen));
  if (!draw) return;
  XRenderColor black{0, 0, 0, 0xffff};
  XftColor colour{};
  if (XftColorAllocValue(d, DefaultVisual(d, screen), DefaultColormap(d, screen), &black,
                         &colour)) {
    XftDrawStringUtf8(draw, &colour, font, padding, padding + font->ascent,
                      reinterpret_cast<const FcChar8*>(shown.data()),
                      static_cast<int>(shown.size()));
    XftColorFree(d, DefaultVisual(d, screen), DefaultColormap(d, screen), &colour);
  }
  XftDrawDestroy(draw);
}

void TrayIcon::State::HideTooltip() {
  if (!tooltip) return;
  XDestroyWindow(display.get(), tooltip);
  tooltip = 0;
}

void TrayIcon::State::WakeForQueuedEvents() {
  XFlush(display.get());
  if (XEventsQueued(display.get(), QueuedAlready) > 0 || needsRedraw) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake.get(), &one, sizeof one);
  }
}

TrayIcon::TrayIcon(MouseCallback onMouse, const std::string& displayName)
    : state_(std::make_unique<State>(displayName)) {
  State& s = *state_;
  ::Display* d = s.display.get();
  s.onMouse = std::move(onMouse);
  s.screen = DefaultScreen(d);
  s.root = RootWindow(d, s.screen);
  const std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(s.screen);
  s.selection = XInternAtom(d, selectionName.c_str(), False);
  s.managerAtom = XInternAtom(d, "MANAGER", False);
  s.opcodeAtom = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  s.visualAtom = XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", False);
  s.xembedInfoAtom = XInternAtom(d, "_XEMBED_INFO", False);
  s.netWmNameAtom = XInternAtom(d, "_NET_WM_NAME", False);
  s.utf8Atom = XInternAtom(d, "UTF8_STRING", False);
  s.windowTypeAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  s.tooltipTypeAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);

  for (const int fd : {ConnectionNumber(d), s.timer.get(), s.wake.get()}) {
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = fd;
    epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, fd, &watch);
  }

  // Tray managers announce themselves on the root window.
  XSelectInput(d, s.root, StructureNotifyMask);
  XGrabServer(d);  // no manager may come or go between the look and the request
  const Window owner = s.FindManager();
  if (owner) s.Dock(owner);
  XUngrabServer(d);
  if (!owner) {
    LOG_ERROR("No system tray on display " << DisplayString(d)
                                           << "; the icon docks when one starts");
  }
  s.WakeForQueuedEvents();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::SetImage(int width, int height, const uint8_t* rgba, int rowBytes) {
  state_->image.Set(width, height, rgba, rowBytes);
  state_->needsRedraw = true;
  state_->WakeForQueuedEvents();
}

void TrayIcon::SetTooltip(const std::string& text) {
  State& s = *state_;
  s.tooltipText = text;
  if (s.tooltip) {
    if (text.empty()) {
      s.HideTooltip();
    } else {
      s.PlaceTooltip();
      s.PaintTooltip();
    }
  } else if (s.pointerInside) {
    s.ArmTooltip(true);
  }
  s.WakeForQueuedEvents();
}

int TrayIcon::Fd() const { return state_->epoll.get(); }

void TrayIcon::Dispatch() {
  State& s = *state_;
  ::Display* d = s.display.get();
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(s.wake.get(), &count, sizeof count);
  if (read(s.timer.get(), &count, sizeof count) == sizeof count && s.pointerInside) {
    s.ShowTooltip();
  }
  // The last look flushes first: a flush also reads what the server has sent meanwhile into
  // Xlib's queue, where the descriptor no longer shows it, so a flush after the look could
  // leave an event (a click) waiting there for the next traffic on the connection.
  do {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      s.HandleEvent(event);
    }
    if (s.needsRedraw) s.Redraw();
  } while (XEventsQueued(d, QueuedAfterFlush) > 0);
  if (s.busyMoment) s.busyMoment();
}

bool TrayIcon::IsDocked() const { return state_->docked; }

void TrayIcon::SetBusyMomentForTests(std::function<void()> pause) {
  state_->busyMoment = std::move(pause);
}

}  // namespace Host
