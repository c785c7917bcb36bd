// The host layer's X connections: opening them thread-safely and replacing Xlib's default error
// handler, which would end the process, with one that hands the error to a trap, to the
// handler that the user interface installed, or to the log.
#include "platforms/host/XDisplay.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <X11/Xlib.h>

#include "platforms/host/DisplayLoss.hpp"

namespace Host {
namespace {

// The trap of the current thread, if any: its error code slot.
thread_local int* t_trapCode = nullptr;

using ErrorHandler = int (*)(::Display*, XErrorEvent*);
// The handler someone else (the user interface toolkit) installed; it gets the errors that
// no trap of ours asked for.
std::atomic<ErrorHandler> g_forward{nullptr};

int HandleError(::Display* display, XErrorEvent* event) {
  if (t_trapCode) {
    if (*t_trapCode == 0) *t_trapCode = event->error_code;
    return 0;
  }
  if (const ErrorHandler forward = g_forward.load()) return forward(display, event);
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  LOG_ERROR("X error " << static_cast<int>(event->error_code) << " (" << text << ") of request "
                       << static_cast<int>(event->request_code) << "."
                       << static_cast<int>(event->minor_code));
  return 0;
}

// Makes HandleError the process's handler again if another one replaced it, keeping that
// one to forward to. Xlib's default handler ends the process, so it is never forwarded to.
void TakeErrorHandler() {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  // Installing "none" brings back Xlib's default, which tells us its address.
  static const ErrorHandler xlibDefault = [] {
    const ErrorHandler current = XSetErrorHandler(nullptr);
    return XSetErrorHandler(current);
  }();
  const ErrorHandler previous = XSetErrorHandler(&HandleError);
  if (previous != &HandleError && previous != xlibDefault) g_forward.store(previous);
}

void PrepareXlib() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  TakeErrorHandler();
}

}  // namespace

XDisplay::XDisplay(const std::string& name) {
  // A client that has left the desktop does not come back to it by the back door.
  if (DesktopLeft())
    VANTRELL_THROW(DisplayError() << Exception::ErrorMessage("The client has left the desktop"));
  PrepareXlib();
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display_) {
    const char* fromEnv = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    VANTRELL_THROW(DisplayError() << Exception::ErrorMessage(
                       "Cannot open X display \"" + std::string(fromEnv ? fromEnv : "") + "\""));
  }
  WatchConnection(display_);
}

XDisplay::~XDisplay() {
  ForgetConnection(display_);
  XCloseDisplay(display_);
}

unsigned long XDisplay::Root() const { return DefaultRootWindow(display_); }

void XDisplay::CurrentSize(int& width, int& height) const {
  width = DisplayWidth(display_, DefaultScreen(display_));
  height = DisplayHeight(display_, DefaultScreen(display_));
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned int w = 0;
  unsigned int h = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  if (XGetGeometry(display_, DefaultRootWindow(display_), &root, &x, &y, &w, &h, &border, &depth)) {
    width = static_cast<int>(w);
    height = static_cast<int>(h);
  }
}

int XDisplay::Width() const {
  int width = 0;
  int height = 0;
  CurrentSize(width, height);
  return width;
}

int XDisplay::Height() const {
  int width = 0;
  int height = 0;
  CurrentSize(width, height);
  return height;
}

XErrorTrap::XErrorTrap(const XDisplay& display) : display_(display), outer_(t_trapCode) {
  TakeErrorHandler();
  // Errors of requests made before the trap belong to whoever made them.
  XSync(display_.get(), False);
  t_trapCode = &code_;
}

XErrorTrap::~XErrorTrap() {
  XSync(display_.get(), False);
  t_trapCode = outer_;
}

int XErrorTrap::Sync() {
  XSync(display_.get(), False);
  return code_;
}

}  // namespace Host
