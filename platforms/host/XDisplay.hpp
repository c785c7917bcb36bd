// A connection to the X server for the host layer's screen and input services, and the error
// they throw when the display cannot serve them. Xlib's own types stay in the .cpp files.
#pragma once

#include <string>

#include "backend/Exception.hpp"

typedef struct _XDisplay Display;

namespace Host {

// The display could not be opened or lacks what a service needs; the text is under
// Exception::tag_error_message.
struct DisplayError : virtual Exception::Base {};

// One connection, used by one service at a time. X errors caused by the host layer's requests
// never end the process: they are logged, or collected by an XErrorTrap.
class XDisplay {
 public:
  // Opens `name`, or $DISPLAY when empty; throws DisplayError.
  explicit XDisplay(const std::string& name = {});
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  ::Display* get() const { return display_; }
  unsigned long Root() const;
  // Size of the default screen's frame buffer in pixels now, asked of the server: the size
  // Xlib keeps is the one of the connection's start until someone handles RandR's events, so a
  // larger resolution or a monitor added later would be cut off.
  void CurrentSize(int& width, int& height) const;
  int Width() const;
  int Height() const;

 private:
  ::Display* display_ = nullptr;
};

// Collects the first X error of the requests this thread makes while it lives, in place of
// logging it.
class XErrorTrap {
 public:
  explicit XErrorTrap(const XDisplay& display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits until the server has processed every request so far; returns the first error's
  // code, 0 when there was none.
  int Sync();

 private:
  const XDisplay& display_;
  int code_ = 0;
  int* outer_ = nullptr;
};

}  // namespace Host
