// The floor of a tracked second for the whole-process benchmark: a process that watches the
// desktop's raw input as the client does, wakes once a second and reads the X events queued
// meanwhile (bench/process-bench.sh). `vantrell_bench_tracked_second MB` first touches MB of
// heap in 4 KiB pages, so that the floor is as resident as the client: on some machines a
// wake-up costs more the more small pages a process has resident.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

// MB of private, dirty, small pages that stay resident: no huge pages, and a value that no
// page deduplication can share.
void TouchHeap(size_t megabytes) {
  const size_t bytes = megabytes << 20;
  void* heap = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (heap == MAP_FAILED) {
    std::perror("tracked-second-floor: mmap");
    std::exit(1);
  }
  madvise(heap, bytes, MADV_NOHUGEPAGE);
  auto* bytesOf = static_cast<unsigned char*>(heap);
  for (size_t i = 0; i < bytes; i += 4096) std::memcpy(bytesOf + i, &i, sizeof i);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) TouchHeap(std::strtoul(argv[1], nullptr, 10));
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
