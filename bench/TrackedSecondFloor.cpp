// The floor of a tracked second for the whole-process benchmark: a process that watches the
// desktop's raw input as the client does, wakes once a second and reads the X events queued
// meanwhile (bench/process-bench.sh).
#include <unistd.h>

#include <cstdio>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "tracked-second-floor: no display\n");
    return 1;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XFlush(display);
  unsigned long events = 0;
  for (;;) {
    sleep(1);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (XGetEventData(display, &event.xcookie)) XFreeEventData(display, &event.xcookie);
      ++events;
    }
  }
}
