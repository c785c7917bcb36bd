// The tray icon against a real tray manager (trayer) on Xvfb: where it docks, what it shows,
// its tooltip, what a restarted or late tray manager does, and the mouse events it reports.
// The test looks from outside as the desktop does: the window tree, pixels on the screen,
// XTEST input.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "DesktopFixture.hpp"
#include "platforms/host/TrayIcon.hpp"

namespace {

using TestX::PumpUntil;

struct MouseReport {
  Host::TrayMouseEvent event;
  int x;
  int y;
};

int IgnoreXError(::Display*, XErrorEvent*) { return 0; }

// Windows of other clients may go while the test looks at them; their errors mean nothing.
class QuietXErrors {
 public:
  explicit QuietXErrors(::Display* display) : display_(display) {
    XSync(display_, False);
    previous_ = XSetErrorHandler(&IgnoreXError);
  }
  ~QuietXErrors() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }

 private:
  ::Display* display_;
  int (*previous_)(::Display*, XErrorEvent*) = nullptr;
};

// The test's own view of the display.
class Screen {
 public:
  explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) throw std::runtime_error("cannot open " + name);
  }
  ~Screen() { XCloseDisplay(display_); }
  ::Display* get() const { return display_; }
  Window Root() const { return DefaultRootWindow(display_); }

  // The first window below `top` (depth first) whose WM_CLASS class is `className`.
  Window FindByClass(Window top, const std::string& className) const {
    QuietXErrors quiet(display_);
    return Find(top, className);
  }

  Window Find(Window top, const std::string& className) const {
    XClassHint hint{};
    if (XGetClassHint(display_, top, &hint)) {
      const bool match = hint.res_class && className == hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
      if (match) return top;
    }
    for (const Window child : Children(top)) {
      if (const Window found = Find(child, className)) return found;
    }
    return 0;
  }

  std::vector<Window> Children(Window window) const {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, window, &root, &parent, &children, &count)) {
      out.assign(children, children + count);
      XFree(children);
    }
    return out;
  }

  Window Parent(Window window) const {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
  }

  bool IsBelow(Window window, Window ancestor) const {
    for (Window w = Parent(window); w; w = Parent(w)) {
      if (w == ancestor) return true;
      if (w == Root()) return false;
    }
    return false;
  }

  // The top-level window (a child of the root) that holds `window`.
  Window TopLevel(Window window) const {
    Window w = window;
    while (w && Parent(w) != Root()) w = Parent(w);
    return w;
  }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Rect OnScreen(Window window) const {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, window, &a);
    Rect r;
    Window child = 0;
    XTranslateCoordinates(display_, window, Root(), 0, 0, &r.x, &r.y, &child);
    r.width = a.width;
    r.height = a.height;
    return r;
  }

  bool Viewable(Window window) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, window, &a) && a.map_state == IsViewable;
  }

  // 0xRRGGBB at a point of the screen (24-bit TrueColor).
  uint32_t Pixel(int x, int y) const {
    XImage* image = XGetImage(display_, Root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const uint32_t p = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }

  std::string Utf8Name(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0,
                           1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      name.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return name;
  }

  // A mapped override-redirect top-level window named as a tooltip; 0 when none.
  Window Tooltip() const {
    QuietXErrors quiet(display_);
    for (const Window w : Children(Root())) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(display_, w, &a) || !a.override_redirect ||
          a.map_state != IsViewable) {
        continue;
      }
      if (!Utf8Name(w).empty()) return w;
    }
    return 0;
  }

 private:
  ::Display* display_;
};

// A square picture in one opaque colour, RGBA.
std::vector<uint8_t> Solid(int size, uint32_t rgb) {
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = (rgb >> 16) & 0xff;
    pixels[i + 1] = (rgb >> 8) & 0xff;
    pixels[i + 2] = rgb & 0xff;
    pixels[i + 3] = 0xff;
  }
  return pixels;
}

bool Near(uint32_t a, uint32_t b, int tolerance = 8) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) >
        tolerance) {
      return false;
    }
  }
  return true;
}

// A tray manager of the test's own that offers a 32-bit visual in _NET_SYSTEM_TRAY_VISUAL
// (trayer offers none), docks what asks and gives it 32 x 32 pixels; and lets go of the icon
// on the test's word while it keeps running, as trayer does now and then.
class ArgbTrayManager {
 public:
  explicit ArgbTrayManager(const std::string& name) : screen_(name) {
    ::Display* d = screen_.get();
    XVisualInfo pattern{};
    pattern.depth = 32;
    pattern.c_class = TrueColor;
    int count = 0;
    XVisualInfo* info = XGetVisualInfo(d, VisualDepthMask | VisualClassMask, &pattern, &count);
    if (!info || count == 0) throw std::runtime_error("no 32-bit visual");
    visual_ = info[0].visualid;
    XFree(info);
    window_ = XCreateSimpleWindow(d, screen_.Root(), 0, 0, 64, 32, 0, 0, 0x808080);
    XSelectInput(d, window_, SubstructureNotifyMask);
    XMapWindow(d, window_);
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    const long id = static_cast<long>(visual_);
    XChangeProperty(d, window_, XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
    XSetSelectionOwner(d, selection, window_, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = screen_.Root();
    manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(d, screen_.Root(), False, StructureNotifyMask, &manager);
    XSync(d, False);
  }

  // Handles dock requests; returns the docked icon's window, 0 while there is none.
  Window Process() {
    ::Display* d = screen_.get();
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ClientMessage && event.xclient.message_type == opcode &&
          event.xclient.data.l[1] == 0) {
        icon_ = static_cast<Window>(event.xclient.data.l[2]);
        XReparentWindow(d, icon_, window_, 0, 0);
        XResizeWindow(d, icon_, 32, 32);
        XMapWindow(d, icon_);
        XSync(d, False);
      }
    }
    return icon_;
  }

  // Gives the docked icon back to the root window and keeps the tray's selection.
  void LetGo() {
    ::Display* d = screen_.get();
    XUnmapWindow(d, icon_);
    XReparentWindow(d, icon_, screen_.Root(), 0, 0);
    XSync(d, False);
    icon_ = 0;
  }

  const Screen& View() const { return screen_; }
  VisualID Visual() const { return visual_; }

 private:
  Screen screen_;
  VisualID visual_ = 0;
  Window window_ = 0;
  Window icon_ = 0;
};

class TrayIconTest : public TestX::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    screen = std::make_unique<Screen>(server->Display());
  }
  void TearDown() override {
    screen.reset();
    DesktopTest::TearDown();
  }

  std::unique_ptr<Host::TrayIcon> MakeIcon() {
    return std::make_unique<Host::TrayIcon>(
        [this](Host::TrayMouseEvent event, int x, int y) { reports.push_back({event, x, y}); });
  }

  bool Pump(Host::TrayIcon& icon, const std::function<bool()>& condition) {
    return PumpUntil(icon.Fd(), [&] { icon.Dispatch(); }, condition);
  }

  // Our icon's window inside the running tray manager, once it is shown there.
  Window WaitForDockedWindow(Host::TrayIcon& icon) {
    Window found = 0;
    Pump(icon, [&] {
      if (!icon.IsDocked()) return false;
      found = screen->FindByClass(screen->Root(), "Vantrell");
      return found && screen->Viewable(found) && screen->OnScreen(found).width > 1;
    });
    if (!found) return 0;
    // The tray lays itself out again after a new icon (trayer moves and resizes its panel);
    // clicks and hovers go where the icon has settled.
    Screen::Rect last = screen->OnScreen(found);
    int steady = 0;
    Pump(icon, [&] {
      PumpUntil(icon.Fd(), [&] { icon.Dispatch(); }, [] { return false; },
                std::chrono::milliseconds(50));
      const Screen::Rect now = screen->OnScreen(found);
      steady = (now.x == last.x && now.y == last.y && now.width == last.width &&
                now.height == last.height) ? steady + 1 : 0;
      last = now;
      return steady >= 4;
    });
    return found;
  }

  std::unique_ptr<Screen> screen;
  std::vector<MouseReport> reports;
};

TEST_F(TrayIconTest, DocksInTheTrayAndShowsItsPictureAtTheTraySize) {
  tray->Start();
  auto icon = MakeIcon();
  icon->SetImage(64, 64, Solid(64, 0x1f5fd1).data());
  const Window window = WaitForDockedWindow(*icon);
  ASSERT_NE(0u, window) << "the icon did not dock";

  // Inside trayer's panel, not a window of its own on the desktop.
  const Window panel = screen->TopLevel(window);
  EXPECT_NE(window, panel);
  EXPECT_EQ(window, screen->FindByClass(panel, "Vantrell"));
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(screen->get(), panel, &hint));
  EXPECT_STRCASEEQ("trayer", hint.res_class) << hint.res_name;
  XFree(hint.res_name);
  XFree(hint.res_class);

  // The 64-pixel picture is scaled to what the tray gives (smaller than 64, square).
  const Screen::Rect r = screen->OnScreen(window);
  EXPECT_LT(r.width, 64);
  EXPECT_GT(r.width, 8);
  EXPECT_TRUE(Pump(*icon, [&] { return Near(screen->Pixel(r.x + r.width / 2, r.y + r.height / 2), 0x1f5fd1); }))
      << std::hex << screen->Pixel(r.x + r.width / 2, r.y + r.height / 2);
  EXPECT_TRUE(Near(screen->Pixel(r.x + 1, r.y + r.height / 2), 0x1f5fd1));

  // A new picture replaces the old one.
  icon->SetImage(16, 16, Solid(16, 0xd12828).data());
  EXPECT_TRUE(Pump(*icon, [&] { return Near(screen->Pixel(r.x + r.width / 2, r.y + r.height / 2), 0xd12828); }));

  // Settled, the descriptor stays quiet: nothing wakes the owner's loop.
  icon->Dispatch();
  pollfd p{icon->Fd(), POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 500)) << "the icon's descriptor is readable with nothing to do";

  // Gone from the tray with the object.
  icon.reset();
  EXPECT_TRUE(TestX::WaitUntil([&] { return screen->FindByClass(screen->Root(), "Vantrell") == 0; }));
}

TEST_F(TrayIconTest, PictureWithTransparencyShowsTheTrayThrough) {
  tray->Start();
  auto icon = MakeIcon();
  // Left half opaque green, right half fully transparent.
  std::vector<uint8_t> pixels = Solid(32, 0x1e9e3a);
  for (int y = 0; y < 32; ++y) {
    for (int x = 16; x < 32; ++x) pixels[(static_cast<size_t>(y) * 32 + x) * 4 + 3] = 0;
  }
  icon->SetImage(32, 32, pixels.data());
  const Window window = WaitForDockedWindow(*icon);
  ASSERT_NE(0u, window);
  const Screen::Rect r = screen->OnScreen(window);
  const Screen::Rect panel = screen->OnScreen(screen->TopLevel(window));
  const uint32_t trayBackground = screen->Pixel(panel.x + 1, panel.y + 1);
  EXPECT_TRUE(Pump(*icon, [&] { return Near(screen->Pixel(r.x + r.width / 4, r.y + r.height / 2), 0x1e9e3a); }));
  EXPECT_TRUE(Near(screen->Pixel(r.x + r.width * 3 / 4, r.y + r.height / 2), trayBackground))
      << std::hex << screen->Pixel(r.x + r.width * 3 / 4, r.y + r.height / 2) << " vs "
      << trayBackground;
}

TEST_F(TrayIconTest, TrayOfferingAnArgbVisualGetsTheIconWithItsAlpha) {
  ArgbTrayManager argbTray(server->Display());
  auto icon = MakeIcon();
  // Left half opaque blue, right half transparent.
  std::vector<uint8_t> pixels = Solid(32, 0x1f5fd1);
  for (int y = 0; y < 32; ++y) {
    for (int x = 16; x < 32; ++x) pixels[(static_cast<size_t>(y) * 32 + x) * 4 + 3] = 0;
  }
  icon->SetImage(32, 32, pixels.data());
  Window window = 0;
  ASSERT_TRUE(Pump(*icon, [&] { return (window = argbTray.Process()) != 0 && icon->IsDocked(); }));

  ::Display* d = argbTray.View().get();
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(d, window, &a));
  EXPECT_EQ(32, a.depth);
  EXPECT_EQ(argbTray.Visual(), XVisualIDFromVisual(a.visual));
  // The window's own pixels carry the alpha: opaque blue on the left, nothing on the right.
  uint32_t left = 0, right = 1;
  EXPECT_TRUE(Pump(*icon, [&] {
    argbTray.Process();
    XImage* image = XGetImage(d, window, 0, 0, 32, 32, AllPlanes, ZPixmap);
    if (!image) return false;
    left = static_cast<uint32_t>(XGetPixel(image, 4, 16));
    right = static_cast<uint32_t>(XGetPixel(image, 28, 16));
    XDestroyImage(image);
    return left == 0xFF1F5FD1u && right == 0;
  })) << std::hex << left << " " << right;
}

TEST_F(TrayIconTest, ATrayThatLetsGoOfTheIconWhileItRunsGetsItAgainThreeTimesAMinute) {
  ArgbTrayManager ownTray(server->Display());
  auto icon = MakeIcon();
  icon->SetImage(32, 32, Solid(32, 0x1f5fd1).data());
  ASSERT_TRUE(Pump(*icon, [&] { return ownTray.Process() != 0 && icon->IsDocked(); }));
  {
    TestX::LogLines log;
    for (int time = 1; time <= 3; ++time) {
      ownTray.LetGo();
      ASSERT_TRUE(Pump(*icon, [&] { return ownTray.Process() != 0 && icon->IsDocked(); }))
          << "not docked again after let-go " << time;
    }
    EXPECT_EQ(3u, log.Count("INFO", "let go of the icon"));
    EXPECT_EQ(0u, log.Count("ERROR"));
  }

  // A fourth time within the minute: the icon waits for the next tray, and says so once.
  TestX::LogLines log;
  ownTray.LetGo();
  EXPECT_TRUE(Pump(*icon, [&] { return !icon->IsDocked(); }));
  PumpUntil(icon->Fd(), [&] { icon->Dispatch(); }, [] { return false; },
            std::chrono::milliseconds(300));
  EXPECT_EQ(0u, ownTray.Process());
  EXPECT_FALSE(icon->IsDocked());
  EXPECT_EQ(1u, log.Count("ERROR"));
  EXPECT_EQ(1u, log.Count("ERROR", "keeps letting go of the icon"));
}

TEST_F(TrayIconTest, TooltipShowsTheFirst64CharactersWhileThePointerRests) {
  tray->Start();
  auto icon = MakeIcon();
  icon->SetImage(32, 32, Solid(32, 0x4a4a4a).data());
  const std::string text = "Active : " + std::string(61, 'x');  // 70 characters
  ASSERT_EQ(70u, text.size());
  icon->SetTooltip(text);
  const Window window = WaitForDockedWindow(*icon);
  ASSERT_NE(0u, window);
  const Screen::Rect r = screen->OnScreen(window);

  server->MovePointer(r.x + r.width / 2, r.y + r.height / 2);
  Window tip = 0;
  ASSERT_TRUE(Pump(*icon, [&] { return (tip = screen->Tooltip()) != 0; })) << "no tooltip";
  EXPECT_EQ(text.substr(0, 64), screen->Utf8Name(tip));
  // Near the pointer (below it, shifted left to stay on the screen), and drawn: dark text
  // on its pale background.
  const Screen::Rect t = screen->OnScreen(tip);
  const int px = r.x + r.width / 2;
  EXPECT_LE(t.x, px);
  EXPECT_GE(t.x + t.width + 10, px);
  EXPECT_LE(t.x + t.width, server->Width());
  EXPECT_GT(t.y, r.y);
  EXPECT_LT(t.y, r.y + r.height + 40);
  int dark = 0;
  ASSERT_TRUE(Pump(*icon, [&] {
    dark = 0;
    for (int x = t.x; x < t.x + t.width; x += 1) {
      if (screen->Pixel(x, t.y + t.height / 2) < 0x404040) ++dark;
    }
    return dark > 20;
  })) << "the tooltip's text is not drawn";

  // A new text while shown.
  icon->SetTooltip("Idle");
  EXPECT_TRUE(Pump(*icon, [&] { return screen->Utf8Name(tip) == "Idle"; }));

  server->MovePointer(r.x + r.width / 2, r.y + 300);
  EXPECT_TRUE(Pump(*icon, [&] { return screen->Tooltip() == 0; })) << "the tooltip stayed";
}

TEST_F(TrayIconTest, DocksAgainWhenTheTrayManagerRestarts) {
  tray->Start();
  auto icon = MakeIcon();
  icon->SetImage(32, 32, Solid(32, 0x1e9e3a).data());
  ASSERT_NE(0u, WaitForDockedWindow(*icon));
  const pid_t first = tray->Pid();

  tray->Stop();
  EXPECT_TRUE(Pump(*icon, [&] { return !icon->IsDocked(); }));
  tray->Start();
  ASSERT_NE(first, tray->Pid());
  const Window window = WaitForDockedWindow(*icon);
  ASSERT_NE(0u, window) << "not docked in the new tray";
  const Screen::Rect r = screen->OnScreen(window);
  EXPECT_TRUE(Pump(*icon, [&] { return Near(screen->Pixel(r.x + r.width / 2, r.y + r.height / 2), 0x1e9e3a); }));
}

TEST_F(TrayIconTest, WithoutATrayManagerOneErrorThenDocksWhenOneStarts) {
  std::unique_ptr<Host::TrayIcon> icon;
  {
    TestX::LogLines log;
    icon = MakeIcon();
    icon->SetImage(32, 32, Solid(32, 0xd12828).data());
    PumpUntil(icon->Fd(), [&] { icon->Dispatch(); }, [] { return false; },
              std::chrono::milliseconds(300));
    EXPECT_FALSE(icon->IsDocked());
    EXPECT_EQ(1u, log.Count("ERROR"));
    EXPECT_EQ(1u, log.Count("ERROR", "No system tray"));
  }
  TestX::LogLines log;
  tray->Start();
  EXPECT_NE(0u, WaitForDockedWindow(*icon));
  EXPECT_EQ(0u, log.Count("ERROR"));
}

TEST_F(TrayIconTest, ClicksAreReportedWithTheirPointOnTheScreen) {
  tray->Start();
  auto icon = MakeIcon();
  icon->SetImage(32, 32, Solid(32, 0x1f5fd1).data());
  const Window window = WaitForDockedWindow(*icon);
  ASSERT_NE(0u, window);
  const Screen::Rect r = screen->OnScreen(window);
  const int x = r.x + r.width / 2;
  const int y = r.y + r.height / 2;
  server->MovePointer(x, y);

  using E = Host::TrayMouseEvent;
  const struct {
    const char* what;
    std::vector<int> buttons;  // clicked one after the other
    std::vector<E> expected;
  } cases[] = {
      {"right click", {3}, {Host::TrayRightButtonDown, Host::TrayRightButtonUp}},
      {"left click", {1}, {Host::TrayLeftButtonDown, Host::TrayLeftButtonUp}},
      {"middle click", {2}, {Host::TrayMiddleButtonDown, Host::TrayMiddleButtonUp}},
      {"left double click",
       {1, 1},
       {Host::TrayLeftButtonDown, Host::TrayLeftButtonUp, Host::TrayLeftButtonDoubleClick,
        Host::TrayLeftButtonUp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Far enough apart that one case's clicks never make a double click with the next's.
    PumpUntil(icon->Fd(), [&] { icon->Dispatch(); }, [] { return false; },
              std::chrono::milliseconds(500));
    reports.clear();
    for (const int button : c.buttons) server->Click(button);
    std::vector<E> seen;
    Pump(*icon, [&] {
      seen.clear();
      for (const auto& report : reports) {
        if (report.event != Host::TrayMouseMove) seen.push_back(report.event);
      }
      return seen.size() >= c.expected.size();
    });
    EXPECT_EQ(c.expected, seen);
    for (const auto& report : reports) {
      EXPECT_EQ(x, report.x);
      EXPECT_EQ(y, report.y);
    }
  }
}

}  // namespace
