// The loss of the X server, through Xlib's I/O error handler: Xlib ends the process itself when
// the handler returns, so ours never returns; _exit skips the static destructors, whose windows
// would only raise further I/O errors.
#include "platforms/host/DisplayLoss.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <X11/Xlib.h>

#include "backend/Log.hpp"

namespace Host {
namespace {

std::string& DisplayName() {
  static std::string* const name = new std::string;  // read while the process ends
  return *name;
}

int OnDisplayLost(::Display*) {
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

}  // namespace

void ExitWhenDisplayIsLost(const std::string& displayName) {
  DisplayName() = displayName;
  XSetIOErrorHandler(&OnDisplayLost);
}

}  // namespace Host
