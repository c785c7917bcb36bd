// A pointer that moves a thousand times a second through XTEST, as a fast mouse does:
// pointer-stream SECONDS [RATE] (bench/process-bench.sh). Paced by absolute deadlines, so
// the rate holds however long each request takes.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const long rate = argc > 2 ? std::atol(argv[2]) : 1000;
  Display* display = XOpenDisplay(nullptr);
  if (!display || rate <= 0) {
    std::fprintf(stderr, "usage: pointer-stream SECONDS [RATE] (needs DISPLAY)\n");
    return 1;
  }
  const long period = 1000000000L / rate;
  const long total = static_cast<long>(seconds * rate);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < total; ++i) {
    // A small circle-ish path in the middle of the screen, one pixel per event.
    const int step = static_cast<int>(i % 400);
    const int x = 400 + (step < 200 ? step : 400 - step);
    const int y = 300 + (i / 400) % 100;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    next.tv_nsec += period;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
