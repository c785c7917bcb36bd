// The user-interface tests' desktop (Xvfb and openbox), their outside view of windows, real
// input, the bells, the main-thread helpers and the settings file.
#include "tests/ui/UiTestSupport.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "backend/Vantrell/Configuration.hpp"
#include "platforms/host/DataProtection.hpp"
#include "platforms/win32/SettingsFile.hpp"

namespace fs = boost::filesystem;

// Fontconfig (under the toolkit's Xft fonts) keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace uitest {
namespace {

// The desktop's X server once the tests are done: kept, not stopped (see Desktop::Impl).
TestX::XServer* kept_server = nullptr;

// Starts a program that ends with the test process, even when the tests crash: the desktop's
// server ends itself once its last client (this program among them) has gone.
pid_t Spawn(const std::vector<std::string>& args, const std::string& home) {
  // argv points into the caller's strings, which stay alive in the parent, and the child gets
  // copies through fork.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment is made before the fork: the child of a threaded process may only exec.
  std::vector<std::string> env = {"HOME=" + home};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
  std::vector<char*> envp;
  // Each pointer points into a string of env, so env must not grow or change after this.
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child receives SIGTERM when its parent ends, which covers a crash of the tests.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // execvpe searches PATH for the program and runs it with the environment built above.
    execvpe(argv[0], argv.data(), envp.data());
    // 127 marks a failed exec. _exit skips the atexit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // The parent returns without waiting, and Desktop::Impl's destructor reaps the manager. The
  // result is -1 when fork failed.
  return pid;
}

// Whether the window manager has taken over a window of ours: only then will it manage the
// tests' windows (it announces itself before it is ready).
bool ManagesProbe(::Display* display) {
  // A 10 x 10 window is created and mapped. Once the manager lists it in _NET_CLIENT_LIST, the
  // manager is managing new windows.
  const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0,
                                           0, 0);
  XStoreName(display, probe, "probe");
  XMapWindow(display, probe);
  XSync(display, False);
  const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  // The root's client list is polled for up to a second, reading at most 1024 ids each time.
  const bool managed = TestX::WaitUntil(
      [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 1024, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data) {
          // Xlib returns 32-bit format properties as arrays of long, which is why the data is read
          // as unsigned long.
          const unsigned long* ids = reinterpret_cast<const unsigned long*>(data);
          for (unsigned long i = 0; i < count; ++i) found = found || ids[i] == probe;
        }
        if (data) XFree(data);
        return found;
      },
      std::chrono::seconds(1));
  // The probe is destroyed whether or not it was managed.
  XDestroyWindow(display, probe);
  XSync(display, False);
  return managed;
}

// A window mapped while the manager is still starting can stay unmanaged: probe again.
bool ManagesWindows(::Display* display) {
  // Up to 30 probes, each waiting up to a second, give the manager about half a minute to start
  // managing.
  for (int attempt = 0; attempt < 30; ++attempt)
    if (ManagesProbe(display)) return true;
  return false;
}

bool WmRunning(::Display* display) {
  // Once the manager is running, the root's _NET_SUPPORTING_WM_CHECK holds exactly one window id.
  // Any other count means it has not announced itself yet.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                        XA_WINDOW, &type, &format, &count, &after,
                                        &data) == Success &&
                     count == 1;
  if (data) XFree(data);
  return found;
}

}  // namespace

// Runs a program found on PATH with the current environment and blocks until it ends. It returns
// the exit status: 127 if exec failed, and -1 if fork or waitpid failed or the program was ended
// by a signal.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The desktop's state: the Xvfb server, a connection to it, the window manager's pid, and a
// temporary folder holding a recording xdg-open and the file it writes.
struct Desktop::Impl {
  std::unique_ptr<TestX::XServer> server;
  std::unique_ptr<TestX::ScopedDisplay> display;
  pid_t wm = -1;
  fs::path folder;
  fs::path opened;

  Impl() {
    // The toolkit talks to its display until the process has ended (its cached pictures are
    // freed at exit), so the server must outlive the process: it ends itself once the last
    // connection closes.
    server = TestX::XServer::StartXvfb(1280, 1024, 24, {"-terminate"});
    display = std::make_unique<TestX::ScopedDisplay>(server->Display());
    // Each % in the pattern becomes a random hex digit, giving a folder name of its own.
    folder = fs::temp_directory_path() / fs::unique_path("vantrell-ui-%%%%-%%%%");
    fs::create_directories(folder / "bin");
    opened = folder / "opened.txt";
    // The desktop's URI handler, recording instead of starting a browser.
    const fs::path handler = folder / "bin" / "xdg-open";
    {
      std::ofstream out(handler.string());
      out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened.string() << "'\n";
    }
    // owner_all includes execute, so the owner can run the script.
    fs::permissions(handler, fs::owner_all | fs::group_read | fs::others_read);
    // The folder's bin goes first on PATH, so this xdg-open is found before any installed one.
    // When PATH is unset, the standard directories follow it.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((folder / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
             1);
    // openbox keeps its session files in a home of its own.
    wm = Spawn({"openbox", "--sm-disable"}, folder.string());
    ::Display* probe = XOpenDisplay(server->Display().c_str());
    // The desktop is up only when a connection opens, the manager announces itself within 20
    // seconds, and it then manages a probe window. Each step runs only if the one before
    // succeeded.
    const bool up = probe &&
                    TestX::WaitUntil([&] { return WmRunning(probe); }, std::chrono::seconds(20)) &&
                    ManagesWindows(probe);
    if (probe) XCloseDisplay(probe);
    // Throwing here leaves g_desktop unset. Because the static Desktop in Get() failed to
    // initialise, a later call to Get() tries again.
    if (!up) throw std::runtime_error("openbox did not come up");
    // Fl::lock() enables Fl::awake from other threads, which OnMain and DriveModal rely on.
    Fl::lock();  // lets other threads hand work to the main thread's loop
    Fl::scheme("plastic");
  }
  // The manager is stopped and reaped, and the folder is removed. The server is released rather
  // than destroyed, so its destructor never runs.
  ~Impl() {
    if (wm > 0) {
      kill(wm, SIGTERM);
      waitpid(wm, nullptr, 0);
    }
    boost::system::error_code ignored;
    fs::remove_all(folder, ignored);
    kept_server = server.release();  // ends itself with the process's connections, see above
  }
};

namespace {
// The heap-held owner of the desktop: each Desktop copies it, and Impl is destroyed only when
// Stop() has reset every copy.
std::shared_ptr<void>* g_desktop = nullptr;

// Stops the desktop before the process ends, while nothing of the toolkit runs any more.
class DesktopEnvironment : public testing::Environment {
 public:
  // Runs once after all tests, and only if some test started the desktop.
  void TearDown() override {
    if (g_desktop) Desktop::Get().Stop();
  }
};
// Registering during static initialisation makes googletest call TearDown after the last test.
// googletest owns the environment object.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new DesktopEnvironment);
}  // namespace

// Only the first Desktop builds Impl. Later ones share it through the stored pointer, cast back
// from void.
Desktop::Desktop() {
  if (!g_desktop) g_desktop = new std::shared_ptr<void>(std::make_shared<Impl>());
  impl_ = std::static_pointer_cast<Impl>(*g_desktop);
}

Desktop& Desktop::Get() {
  // A function-local static is initialised once, even when several threads call Get() at the same
  // time.
  static Desktop desktop;
  return desktop;
}

void Desktop::Stop() {
  // Dropping both references runs Impl's destructor here: the manager stops, the folder goes and
  // the server is kept.
  impl_.reset();
  g_desktop->reset();
}

const std::string& Desktop::Display() const { return impl_->server->Display(); }

// A missing record file makes the stream fail at once, which gives an empty list.
std::vector<std::string> Desktop::Opened() const {
  std::vector<std::string> lines;
  std::ifstream in(impl_->opened.string());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Removing a file that does not exist is not an error here.
void Desktop::ClearOpened() {
  boost::system::error_code ignored;
  fs::remove(impl_->opened, ignored);
}

// Compares whole atom names, such as _NET_WM_STATE_ABOVE.
bool WindowInfo::Has(const std::string& state) const {
  for (const std::string& s : states)
    if (s == state) return true;
  return false;
}

// The observer's own X connection, the XKB event type that bell notifications arrive with, and the
// bell names collected but not yet handed out by Bells().
struct Observer::Impl {
  ::Display* display = nullptr;
  int xkbEvent = 0;
  std::vector<std::string> bells;

  // Reads a window-list property of the root, up to 1024 ids. A missing property or a failed read
  // gives an empty list.
  std::vector<unsigned long> WindowList(const char* property) {
    std::vector<unsigned long> ids;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, property, False), 0, 1024, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
      const unsigned long* w = reinterpret_cast<const unsigned long*>(data);
      ids.assign(w, w + count);
    }
    if (data) XFree(data);
    return ids;
  }

  // The UTF-8 _NET_WM_NAME is used first. If it is absent, the title falls back to the older
  // WM_NAME through XFetchName.
  std::string Title(unsigned long id) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, id, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      // For 8-bit data, count is the number of bytes.
      title.assign(reinterpret_cast<const char*>(data), count);
    } else {
      char* name = nullptr;
      if (XFetchName(display, id, &name) && name) title = name;
      if (name) XFree(name);
    }
    if (data) XFree(data);
    return title;
  }

  // XSync makes the server send everything it has pending. Every queued event is then read, but
  // only XKB bell notifications are kept, and an unnamed bell is recorded as the empty string.
  void DrainBells() {
    XSync(display, False);
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != xkbEvent) continue;
      const XkbEvent* xkb = reinterpret_cast<const XkbEvent*>(&event);
      if (xkb->any.xkb_type != XkbBellNotify) continue;
      std::string name;
      if (xkb->bell.name != None) {
        char* text = XGetAtomName(display, xkb->bell.name);
        if (text) name = text;
        if (text) XFree(text);
      }
      bells.push_back(name);
    }
  }
};

namespace {

// The handler that was installed before the observer's, which receives every error other than
// BadWindow.
XErrorHandler g_beforeObserver = nullptr;

// Windows come and go while the observer walks and reads them (the manager's own among them
// while it starts): a window gone by the time it is read is no failure of the test.
int IgnoreVanishedWindows(::Display* display, XErrorEvent* error) {
  // Xlib's error handler is global to the process, so BadWindow is ignored on every connection,
  // the toolkit's included.
  if (error->error_code == BadWindow) return 0;
  return g_beforeObserver ? g_beforeObserver(display, error) : 0;
}

}  // namespace

Observer::Observer() : impl_(std::make_unique<Impl>()) {
  // Opening the desktop's display goes through Desktop::Get(), which starts the desktop if nothing
  // has yet.
  impl_->display = XOpenDisplay(Desktop::Get().Display().c_str());
  if (!impl_->display) throw std::runtime_error("observer: no display");
  const XErrorHandler before = XSetErrorHandler(&IgnoreVanishedWindows);
  // A second observer does not record its own handler as the previous one, so the chain never
  // calls itself.
  if (before != &IgnoreVanishedWindows) g_beforeObserver = before;
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // On success, xkbEvent holds the event base, which is the type that bell notifications arrive
  // with.
  if (!XkbQueryExtension(impl_->display, &opcode, &impl_->xkbEvent, &error, &major, &minor))
    throw std::runtime_error("observer: no XKB");
  // Only bell notifications are selected, so DrainBells finds little else in the queue.
  XkbSelectEvents(impl_->display, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
  XSync(impl_->display, False);
}

Observer::~Observer() { XCloseDisplay(impl_->display); }

// An id of 0, or a window that can no longer be read, gives a WindowInfo with id 0.
WindowInfo Observer::Info(unsigned long id) {
  WindowInfo info;
  XWindowAttributes attributes;
  if (!id || !XGetWindowAttributes(impl_->display, id, &attributes)) return info;
  info.id = id;
  info.width = attributes.width;
  info.height = attributes.height;
  info.viewable = attributes.map_state == IsViewable;
  Window child = 0;
  // Translating the window's origin gives the root position of its client area, inside the
  // manager's frame.
  XTranslateCoordinates(impl_->display, id, DefaultRootWindow(impl_->display), 0, 0, &info.x,
                        &info.y, &child);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Up to 64 state atoms are read, and each is stored by its name.
  if (XGetWindowProperty(impl_->display, id, XInternAtom(impl_->display, "_NET_WM_STATE", False),
                         0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(impl_->display, atoms[i]);
      if (name) info.states.push_back(name);
      if (name) XFree(name);
    }
  }
  if (data) XFree(data);
  return info;
}

// Returns the first managed window whose title matches exactly, or a WindowInfo with id 0.
WindowInfo Observer::Find(const std::string& title) {
  for (const unsigned long id : impl_->WindowList("_NET_CLIENT_LIST"))
    if (impl_->Title(id) == title) return Info(id);
  return WindowInfo();
}

// Polls for up to 15 seconds for a viewable window with the title for which the optional check
// also holds. A failure is recorded only when no viewable window was found. A check that never
// holds returns the last match without a failure.
WindowInfo Observer::WaitFor(const std::string& title,
                             const std::function<bool(const WindowInfo&)>& also) {
  WindowInfo found;
  TestX::WaitUntil(
      [&] {
        found = Find(title);
        return found.id && found.viewable && (!also || also(found));
      },
      std::chrono::seconds(15));
  if (!found.id || !found.viewable) {
    std::ostringstream seen;
    for (const unsigned long id : impl_->WindowList("_NET_CLIENT_LIST"))
      seen << " 0x" << std::hex << id << " \"" << impl_->Title(id) << "\"";
    ADD_FAILURE() << "no window titled \"" << title << "\"; the desktop manages" << seen.str();
  }
  return found;
}

// The window counts as gone once no managed window has the title, waiting up to 15 seconds.
bool Observer::WaitGone(const std::string& title) {
  return TestX::WaitUntil([&] { return Find(title).id == 0; }, std::chrono::seconds(15));
}

bool Observer::WaitAbove(unsigned long id) {
  return TestX::WaitUntil([&] { return Info(id).Has("_NET_WM_STATE_ABOVE"); });
}

// Returns 0 when no window is active or the property is unset.
unsigned long Observer::ActiveWindow() {
  const std::vector<unsigned long> ids = impl_->WindowList("_NET_ACTIVE_WINDOW");
  return ids.empty() ? 0 : ids.front();
}

std::vector<unsigned long> Observer::Stacking() {
  return impl_->WindowList("_NET_CLIENT_LIST_STACKING");
}

unsigned long Observer::OpenOtherWindow(const std::string& title) {
  ::Display* d = impl_->display;
  // A full-screen window with background pixel 0xffffff.
  const Window id = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 1024, 0, 0,
                                        0xffffff);
  XStoreName(d, id, title.c_str());
  XMapWindow(d, id);
  XSync(d, False);
  WaitFor(title);
  // The request asks the manager to activate the window, and the raise that follows also puts it
  // on top of the stack.
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XRaiseWindow(d, id);
  XSync(d, False);
  return id;
}

void Observer::CloseFromTitleBar(unsigned long id) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(impl_->display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  // The timestamp is CurrentTime.
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // as a pager does for the user
  XSendEvent(impl_->display, DefaultRootWindow(impl_->display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(impl_->display, False);
}

// Drains bells until at least atLeast have been collected or the wait ends, then drains once more.
// It hands over everything collected and empties the store, so each bell is returned exactly once.
std::vector<std::string> Observer::Bells(size_t atLeast, std::chrono::milliseconds wait) {
  TestX::WaitUntil(
      [&] {
        impl_->DrainBells();
        return impl_->bells.size() >= atLeast;
      },
      wait);
  impl_->DrainBells();
  std::vector<std::string> out;
  out.swap(impl_->bells);
  return out;
}

std::vector<long> Observer::FrameExtents(unsigned long id) {
  // The extents are left, right, top and bottom. They stay all zero unless the manager gives
  // exactly four values.
  std::vector<long> extents(4, 0);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(impl_->display, id,
                         XInternAtom(impl_->display, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 4) {
    const long* values = reinterpret_cast<const long*>(data);
    extents.assign(values, values + 4);
  }
  if (data) XFree(data);
  return extents;
}

bool SavePicture(Observer& observer, const WindowInfo& window, const std::string& file) {
  // Two turns of the loop: the first draws, the second finds nothing left to draw.
  OnMain([] { Fl::flush(); });
  OnMain([] { Fl::flush(); });
  const std::vector<long> frame = observer.FrameExtents(window.id);
  // The crop covers the frame as well as the client area. For a client at 452,449 of 375 x 125
  // with extents 1, 1, 20, 1, the crop is 377x146+451+429.
  const int x = window.x - static_cast<int>(frame[0]);
  const int y = window.y - static_cast<int>(frame[2]);
  const int w = window.width + static_cast<int>(frame[0] + frame[1]);
  const int h = window.height + static_cast<int>(frame[2] + frame[3]);
  const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" +
                           std::to_string(x) + "+" + std::to_string(y);
  // ImageMagick's import grabs the root window and crops it, and +repage drops the crop's offset
  // from the saved file. Only an exit status of 0 counts as saved.
  return RunProgram({"import", "-window", "root", "-crop", crop, "+repage", file}) == 0;
}

std::vector<Observer::Rect> Observer::ShapeRectangles(unsigned long id) {
  int count = 0, ordering = 0;
  // If there are no rectangles, count stays 0 and the list is empty.
  XRectangle* rects = XShapeGetRectangles(impl_->display, id, ShapeBounding, &count, &ordering);
  std::vector<Rect> out;
  for (int i = 0; i < count; ++i)
    out.push_back(Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

std::vector<uint32_t> Observer::Pixels(const WindowInfo& window) {
  std::vector<uint32_t> pixels;
  ::Display* const d = impl_->display;
  // The pixels are read from the root window over the client rectangle, so anything covering the
  // window appears in them. A failed read gives an empty list.
  XImage* const image = XGetImage(d, DefaultRootWindow(d), window.x, window.y,
                                  static_cast<unsigned>(window.width),
                                  static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.reserve(static_cast<size_t>(window.width) * static_cast<size_t>(window.height));
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x)
      pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff));
  XDestroyImage(image);
  return pixels;
}

void Click(int x, int y, int button) {
  // No --sync: xdotool waits for a motion that never comes when the pointer is already there;
  // XTEST delivers the click after the motion anyway.
  RunProgram({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
              std::to_string(button)});
}

void TypeText(const std::string& text) {
  // A 15 ms delay separates the keystrokes. The "--" keeps text that begins with '-' from being
  // read as an option.
  RunProgram({"xdotool", "type", "--delay", "15", "--", text});
}

void Key(const std::string& keys) { RunProgram({"xdotool", "key", "--", keys}); }

// The whole drag runs in one xdotool run: an optional ctrl press, a button press at the start,
// then eight moves 20 ms apart and the release. Going from x 0 to 80, the moves land at 10, 20, up
// to 80.
void Drag(int x0, int y0, int x1, int y1, bool ctrl) {
  std::vector<std::string> args = {"xdotool"};
  if (ctrl) args.insert(args.end(), {"keydown", "ctrl"});
  args.insert(args.end(), {"mousemove", std::to_string(x0), std::to_string(y0),
                           "mousedown", "1"});
  const int steps = 8;
  for (int i = 1; i <= steps; ++i) {
    args.insert(args.end(), {"sleep", "0.02", "mousemove", "--sync",
                             std::to_string(x0 + (x1 - x0) * i / steps),
                             std::to_string(y0 + (y1 - y0) * i / steps)});
  }
  args.insert(args.end(), {"sleep", "0.02", "mouseup", "1"});
  if (ctrl) args.insert(args.end(), {"keyup", "ctrl"});
  RunProgram(args);
}

namespace {
// The promise lets the posting thread wait until the main thread has run the work.
struct MainWork {
  std::function<void()> work;
  std::promise<void> done;
};
void RunMainWork(void* data) {
  MainWork* item = static_cast<MainWork*>(data);
  item->work();
  item->done.set_value();
}
void RunPostedCallback(void* data) {
  // The callback was allocated by PerformOnMainThread, and it is deleted here once it has run.
  std::unique_ptr<Vantrell::Platform::GUICallback> callback(
      static_cast<Vantrell::Platform::GUICallback*>(data));
  (*callback)();
}
}  // namespace

// The item can live on the caller's stack because wait() returns only after the main thread has
// set the promise. Calling this from the main thread would wait for a loop that cannot run.
void OnMain(const std::function<void()>& work) {
  MainWork item{work, {}};
  std::future<void> done = item.done.get_future();
  Fl::awake(RunMainWork, &item);
  done.wait();
}

void ClickWidget(const WindowInfo& window, Fl_Widget* widget, int button) {
  int x = 0, y = 0, w = 0, h = 0;
  OnMain([&] { x = widget->x(), y = widget->y(), w = widget->w(), h = widget->h(); });
  Click(window.x + x + w / 2, window.y + y + h / 2, button);
}

// An unset label reads as the empty string.
std::string LabelOf(Fl_Widget* widget) {
  return OnMainValue<std::string>([&] {
    const char* label = widget->label();
    return std::string(label ? label : "");
  });
}

// Runs modal() on this thread and the script on a driver thread, and returns modal()'s result.
// After the modal loop returns, this thread keeps the toolkit's loop running until the driver
// finishes, so the driver's last OnMain is still served.
int DriveModal(Fl_Window& window, const std::function<int()>& modal,
               const std::function<void()>& script) {
  std::atomic<bool> finished{false};
  std::thread driver([&] {
    try {
      script();
    } catch (const std::exception& ex) {
      // A failed ASSERT inside the script only returns from the script, so the window check below
      // still runs.
      ADD_FAILURE() << "driver: " << ex.what();
    }
    OnMain([&] {
      if (window.shown()) {
        ADD_FAILURE() << "the script left the window open";
        window.hide();
      }
    });
    finished = true;
    // An empty awake only wakes Fl::wait, so the loop sees that the driver has finished.
    Fl::awake(static_cast<void*>(nullptr));
  });
  const int result = modal();
  while (!finished) Fl::wait(0.05);
  driver.join();
  return result;
}

void UiPlatform::PerformOnMainThread(GUICallback callback) {
  // The callback is moved to the heap, and RunPostedCallback takes ownership of it.
  Fl::awake(RunPostedCallback, new GUICallback(std::move(callback)));
}

namespace {
// This one mutex guards the settings file and its key, both here and in the Configuration
// functions below.
std::mutex g_settings_lock;
std::unique_ptr<SettingsFile> g_settings;
std::shared_ptr<Host::DataProtection> g_protection;
}  // namespace

void UseSettingsFolder(const fs::path& folder) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  // Each call replaces both the key and the settings file, so values sealed with an earlier key no
  // longer unseal through Unseal.
  g_protection = std::make_shared<Host::DataProtection>(folder / "key", "ui-test");
  g_settings = std::make_unique<SettingsFile>(folder, g_protection);
}

fs::path SettingsPath() {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  // The path is empty until UseSettingsFolder has been called.
  return g_settings ? g_settings->GetPath() : fs::path();
}

boost::property_tree::ptree StoredSettings() {
  boost::property_tree::ptree tree;
  const fs::path path = SettingsPath();
  // No settings folder, or no file written yet, gives an empty tree. A file that is not valid JSON
  // makes read_json throw.
  if (path.empty() || !fs::exists(path)) return tree;
  std::ifstream in(path.string());
  boost::property_tree::read_json(in, tree);
  return tree;
}

std::optional<std::string> Unseal(const std::string& sealed) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  // With no settings folder chosen, nothing can be unsealed.
  if (!g_protection) return std::nullopt;
  return g_protection->Unprotect(sealed);
}

bool IsSealed(const std::string& text) { return Host::DataProtection::IsProtected(text); }

// Runs the toolkit's loop in 20 ms slices until done() holds or the timeout passes. done() is
// checked before each slice, so a condition that already holds returns true without waiting.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Fl::wait(0.02);
  }
  return true;
}

TempFolder::TempFolder()
    : path(fs::temp_directory_path() / fs::unique_path("vantrell-ui-test-%%%%-%%%%-%%%%")) {
  // The folder is created at once, and the destructor removes it with everything in it, ignoring
  // errors.
  fs::create_directories(path);
}

TempFolder::~TempFolder() {
  boost::system::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace uitest

// The configuration's settings-file functions, on the tests' settings file.
namespace Vantrell {
namespace Configuration {

void GetLocal(boost::property_tree::ptree& config) {
  std::lock_guard<std::mutex> guard(uitest::g_settings_lock);
  // Without a settings folder, config is left as it was.
  if (uitest::g_settings) uitest::g_settings->GetLocal(config);
}

void SetLocal(const boost::property_tree::ptree& config) {
  std::lock_guard<std::mutex> guard(uitest::g_settings_lock);
  // Without a settings folder, SetLocal throws the same exception type as a settings file that
  // cannot be opened.
  if (!uitest::g_settings)
    throw boost::property_tree::json_parser_error("cannot open file", "settings.json", 0);
  uitest::g_settings->SetLocal(config);
}

}  // namespace Configuration
}  // namespace Vantrell

// The platform's user interface defines the beep; here it rings the host's bells as there.
#include "platforms/fltk-ui/Beep.hpp"
namespace FLTK {
// The tests' bells come from here, through the host's play_beep.
void beep(int type) { play_beep(type); }
}  // namespace FLTK
