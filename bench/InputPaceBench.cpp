// What one tracked second of activity input costs at the real one-second pace: the platform's
// activity input (input thread running, ReadActivity once a second as the tracking thread calls
// it, or GetActivity for the flags alone) against a floor process that wakes once a second and
// only reads its queued raw X events,
// each on an Xvfb of its own, side by side in one run. Reported per tracked minute: the CPU of
// the calling thread, of the whole platform process and of the floor, and the X server's CPU
// above the server of the floor (what the client's requests cost the server).
//   build/bench/vantrell_input_pace_bench
// VANTRELL_BENCH_MINUTES (default 2) sets the length of each scenario: "quiet" (no input) and
// "typing" (one XTEST key a second, sent to both servers alike), each read with the seconds of
// the input ("read") and with the flags alone ("get"). The exit status is 1 when a
// target is missed: the calling thread at most 1.5 times the floor, the server at most 1 ms a
// minute above the floor's server.
#include "XServerFixture.hpp"  // first: Xlib's macros would break the test framework's header

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "backend/Log.hpp"
#include "platforms/win32/ActivityInput.hpp"

namespace {

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

int64_t Nanoseconds(const timeval& t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; }

int64_t UsageNs(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return Nanoseconds(usage.ru_utime) + Nanoseconds(usage.ru_stime);
}

// CPU time of every thread of process `pid` so far, in nanoseconds (the scheduler's own
// accounting, finer than the clock ticks of /proc/PID/stat).
int64_t ProcessCpuNs(pid_t pid) {
  int64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = opendir(tasks.c_str());
  if (listing == nullptr) return 0;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    int64_t onCpu = 0;
    if (in >> onCpu) total += onCpu;
  }
  closedir(listing);
  return total;
}

// Sleeps until `second` whole seconds after `start` (absolute, so the pace does not drift).
void SleepUntil(const timespec& start, int second) {
  timespec at = start;
  at.tv_sec += second;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

void SelectRawInput(Display* display) {
  int opcode = 0, event = 0, error = 0;
  XQueryExtension(display, "XInputExtension", &opcode, &event, &error);
  int major = 2, minor = 2;
  XIQueryVersion(display, &major, &minor);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
}

// The floor: a process of its own that wakes once a second and reads what is queued. It writes
// a byte to `readyFd` once its connection is set up, so that its start is not measured.
pid_t StartFloor(const std::string& display, int seconds, int readyFd, int reportFd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) _exit(2);
  SelectRawInput(d);
  if (write(readyFd, "r", 1) != 1) _exit(3);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int64_t before = UsageNs(RUSAGE_SELF);
  int64_t events = 0;
  for (int second = 1; second <= seconds; ++second) {
    SleepUntil(start, second);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      ++events;
    }
  }
  const int64_t used = UsageNs(RUSAGE_SELF) - before;
  const std::string line = std::to_string(used) + " " + std::to_string(events) + "\n";
  if (write(reportFd, line.data(), line.size()) < 0) _exit(3);
  _exit(0);
}

struct Figures {
  double trackingMsPerMinute = 0;
  double processMsPerMinute = 0;
  double floorMsPerMinute = 0;
  double serverMsPerMinute = 0;       // the platform's server
  double floorServerMsPerMinute = 0;  // the floor's server
  int secondsWithInput = 0;
  int inputSeconds = 0;  // entries of the readings' seconds
};

Figures RunScenario(bool typing, bool withSeconds, int seconds) {
  auto floorServer = TestX::XServer::StartXvfb();
  auto platformServer = TestX::XServer::StartXvfb();
  const double minutes = seconds / 60.0;

  int channel[2];
  int ready[2];
  if (pipe(channel) != 0 || pipe(ready) != 0) std::exit(2);
  ActivityInput input(platformServer->Display());
  input.BackendStartup();

  // Both servers are measured from when both connections are set up: what a connection's
  // start costs the server is paid once, not per tracked minute.
  const pid_t floor = StartFloor(floorServer->Display(), seconds, ready[1], channel[1]);
  close(channel[1]);
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) std::exit(2);
  close(ready[0]);
  const int64_t floorServer0 = ProcessCpuNs(floorServer->Pid());
  const int64_t platformServer0 = ProcessCpuNs(platformServer->Pid());
  const int64_t process0 = UsageNs(RUSAGE_SELF);

  std::atomic<bool> done{false};
  std::thread sender;
  if (typing) {
    // Half a second out of step with the readers; the same key to both servers.
    sender = std::thread([&] {
      Display* a = XOpenDisplay(floorServer->Display().c_str());
      Display* b = XOpenDisplay(platformServer->Display().c_str());
      timespec start{};
      clock_gettime(CLOCK_MONOTONIC, &start);
      start.tv_nsec += 500000000;
      if (start.tv_nsec >= 1000000000) {
        start.tv_nsec -= 1000000000;
        start.tv_sec += 1;
      }
      for (int second = 0; second < seconds && !done.load(); ++second) {
        SleepUntil(start, second);
        for (Display* d : {a, b}) {
          const KeyCode key = XKeysymToKeycode(d, XStringToKeysym("a"));
          XTestFakeKeyEvent(d, key, True, CurrentTime);
          XTestFakeKeyEvent(d, key, False, CurrentTime);
          XSync(d, False);
        }
      }
      XCloseDisplay(a);
      XCloseDisplay(b);
    });
  }

  Figures f;
  std::thread tracking([&] {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t before = UsageNs(RUSAGE_THREAD);
    for (int second = 1; second <= seconds; ++second) {
      SleepUntil(start, second);
      bool mouse = false;
      bool keyboard = false;
      if (withSeconds) {
        const Vantrell::Platform::ActivityReading reading = input.ReadActivity();
        mouse = reading.mouse;
        keyboard = reading.keyboard;
        f.inputSeconds += static_cast<int>(reading.seconds.size());
      } else {
        input.GetActivity(mouse, keyboard);
      }
      if (mouse || keyboard) ++f.secondsWithInput;
    }
    f.trackingMsPerMinute = (UsageNs(RUSAGE_THREAD) - before) / 1e6 / minutes;
  });
  tracking.join();
  done = true;
  if (sender.joinable()) sender.join();
  int status = 0;
  waitpid(floor, &status, 0);
  char line[128] = {};
  const ssize_t n = read(channel[0], line, sizeof line - 1);
  close(channel[0]);
  f.processMsPerMinute = (UsageNs(RUSAGE_SELF) - process0) / 1e6 / minutes;
  f.floorMsPerMinute = n > 0 ? std::atoll(line) / 1e6 / minutes : -1;
  f.serverMsPerMinute = (ProcessCpuNs(platformServer->Pid()) - platformServer0) / 1e6 / minutes;
  f.floorServerMsPerMinute = (ProcessCpuNs(floorServer->Pid()) - floorServer0) / 1e6 / minutes;
  input.BackendShutdown();
  return f;
}

}  // namespace

int main() {
  const int seconds = static_cast<int>(EnvNumber("VANTRELL_BENCH_MINUTES", 2) * 60);
  std::printf("%-11s %14s %14s %12s %14s %14s %8s %8s\n", "scenario", "tracking ms/min",
              "process ms/min", "floor ms/min", "server ms/min", "floor server", "input s",
              "entries");
  bool met = true;
  for (const bool typing : {false, true}) {
    for (const bool withSeconds : {true, false}) {
      const Figures f = RunScenario(typing, withSeconds, seconds);
      const std::string name =
          std::string(typing ? "typing" : "quiet") + (withSeconds ? " read" : " get");
      std::printf("%-11s %14.2f %14.2f %12.2f %14.3f %14.3f %8d %8d\n", name.c_str(),
                  f.trackingMsPerMinute, f.processMsPerMinute, f.floorMsPerMinute,
                  f.serverMsPerMinute, f.floorServerMsPerMinute, f.secondsWithInput,
                  f.inputSeconds);
      const bool thread = f.trackingMsPerMinute <= 1.5 * f.floorMsPerMinute;
      const bool server = f.serverMsPerMinute - f.floorServerMsPerMinute <= 1.0;
      std::printf("  tracking/floor %.2f (target <= 1.5: %s), server above floor %.3f ms/min "
                  "(target <= 1: %s)\n",
                  f.trackingMsPerMinute / f.floorMsPerMinute, thread ? "met" : "MISSED",
                  f.serverMsPerMinute - f.floorServerMsPerMinute, server ? "met" : "MISSED");
      met = met && thread && server;
    }
  }
  return met ? 0 : 1;
}
