// The loss of the X server, through Xlib's I/O error handler: Xlib ends the process itself when
// the handler returns, so ours never returns; _exit skips the static destructors, whose windows
// would only raise further I/O errors. Leaving the desktop on purpose shuts the connections'
// sockets down (shutdown(2) is safe beside a thread that reads them) and gives each connection
// an exit handler that lets Xlib go on with the connection marked dead.
#include "platforms/host/DisplayLoss.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

#include "backend/Log.hpp"

// Last: its min and max macros would break the headers above. For the connection's own lock.
#include <X11/Xlibint.h>

namespace Host {
namespace {

std::string& DisplayName() {
  static std::string* const name = new std::string;  // read while the process ends
  return *name;
}

std::atomic<bool> g_left{false};

// Made once and never destroyed: threads may close their connections while the process ends.
struct Watched {
  std::mutex lock;
  std::vector<::Display*> displays;
};
Watched& TheWatched() {
  static Watched* const watched = new Watched;
  return *watched;
}

int OnDisplayLost(::Display*) {
  // Left on purpose: the exit handler below lets the caller go on.
  if (g_left.load()) return 0;
  // Two threads can lose their connections at once; the first one reports and ends.
  static std::once_flag reported;
  std::call_once(reported, [] {
    LOG_ERROR("Lost the connection to the X server " << DisplayName() << "; the client ends");
    Log::Drain(Log::FinalDrainTime);  // _exit skips the log's own end
    std::fflush(nullptr);
    _exit(kDisplayLostExitCode);
  });
  _exit(kDisplayLostExitCode);
}

// What Xlib calls after the I/O error handler in place of ending the process, with two locks
// of the connection out of balance for a caller that goes on. It keeps the connection's user
// lock for the thread that met the error, which would hold every other thread that touches the
// connection (its close at the end included) for good: it is given back here. And it has
// released the connection's own lock, which the Xlib call that met the error still releases on
// its way out: it is taken again here, so that the two balance.
void AfterDisplayLost(::Display* display, void*) {
  if (!g_left.load()) _exit(kDisplayLostExitCode);
  XUnlockDisplay(display);
  LockDisplay(display);
}

}  // namespace

void ExitWhenDisplayIsLost(const std::string& displayName) {
  DisplayName() = displayName;
  XSetIOErrorHandler(&OnDisplayLost);
}

void WatchConnection(::Display* display) {
  if (display == nullptr) return;
  XSetIOErrorExitHandler(display, &AfterDisplayLost, nullptr);
  Watched& watched = TheWatched();
  std::lock_guard<std::mutex> guard(watched.lock);
  watched.displays.push_back(display);
  // Opened while the desktop was being left: it goes too.
  if (g_left.load()) shutdown(ConnectionNumber(display), SHUT_RDWR);
}

void ForgetConnection(::Display* display) {
  Watched& watched = TheWatched();
  std::lock_guard<std::mutex> guard(watched.lock);
  watched.displays.erase(std::remove(watched.displays.begin(), watched.displays.end(), display),
                         watched.displays.end());
}

void LeaveTheDesktop() {
  Watched& watched = TheWatched();
  // Under the lock, a connection is open as long as it is listed, so no descriptor that
  // has since gone to another file or socket is shut down.
  std::lock_guard<std::mutex> guard(watched.lock);
  if (g_left.exchange(true)) return;
  for (::Display* display : watched.displays) shutdown(ConnectionNumber(display), SHUT_RDWR);
}

bool DesktopLeft() { return g_left.load(); }

}  // namespace Host
