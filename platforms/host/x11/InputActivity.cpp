// Global input from XInput 2 raw events selected on the root window (they reach us whichever
// window has the focus or a grab), the pointer position as a backstop for motion the server
// does not report raw, and the idle time and state of the MIT-SCREEN-SAVER extension.
//
// Times: every raw event carries the server's time of it, which goes to the seconds kept for
// CollectSeconds. They are aged against the server's present time, which this machine's
// monotonic clock gives once its offset from the server's clock is known: a round trip
// measures it, a zero-length append to a property of a window of our own, whose
// PropertyNotify the server stamps with its clock. A process stopped or a machine paused leaves
// both clocks running, so the offset holds across it; it is measured again every
// kClockRemeasureMs, after a suspend (which the two clocks may count differently when the
// server runs elsewhere), and when input stamped after the estimated present shows it wrong.
// The screen saver's idle time would not do: it is a round trip every time, and a video player
// resets it without input.
//
// Round trips: a collect that finds events costs none, a CollectSeconds none but for the
// offset's measure; the pointer backstop asks the server in the first quiet collect after input
// and then once in every InputWatcher::QUIET_COLLECTS_PER_POINTER_QUERY quiet collects, so a
// tracked second without input wakes neither the server nor this process a second time.

// Waking: Run sleeps on a timer that every Collect pushes a few seconds ahead, so while the
// owner collects regularly the watching thread does not wake at all; once the owner stops
// collecting, Run reads the server's events itself, at most once a second.
#include "platforms/host/InputActivity.hpp"

#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>

#include "backend/Log.hpp"
#include "platforms/host/DisplayLoss.hpp"
#include "platforms/host/XDisplay.hpp"

namespace Host {
namespace {

// How long after a Collect the watching thread leaves the reading to the collector.
constexpr int kCollectorGraceSeconds = 3;
// While the watching thread reads by itself: its pause after each read.
constexpr int kReadPauseMs = 1000;
// How long a measured offset of the server's clock is trusted; two machines' clocks drift
// apart by well under 100 ms in that time, one machine's not at all.
constexpr int64_t kClockRemeasureMs = 10 * 60 * 1000;
// Input stamped this far after the estimated present shows the estimate wrong.
constexpr uint32_t kClockSlackMs = 50;
// A suspend that ran one of the clocks and not the other, by this much at least.
constexpr int64_t kSuspendMs = 100;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds on the boot clock, which also runs through suspends: input read longer ago by
// it than the seconds kept is never aged across a wrap of the server's clock.
int64_t ClockMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
int64_t BootMs() { return ClockMs(CLOCK_BOOTTIME); }
int64_t MonotonicMs() { return ClockMs(CLOCK_MONOTONIC); }

DisplayError Failure(const std::string& text) {
  DisplayError e;
  e << Exception::ErrorMessage(text);
  return e;
}

}  // namespace

struct InputWatcher::State {
  State(Sink s, const std::string& name)
      : sink(std::move(s)),
        display(name),
        stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        collector(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (stop.get() < 0 || collector.get() < 0) {
      VANTRELL_THROW(Failure("Input watcher: no eventfd or timerfd"));
    }
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &xiOpcode, &event, &error)) {
      VANTRELL_THROW(Failure("The X display has no XInput extension"));
    }
    // 2.2: from XInput 2.1 on, raw events reach us also while another client holds a grab
    // (a menu, a game, a screen locker); a 2.0 client would see nothing then.
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display.get(), &major, &minor) != Success) {
      VANTRELL_THROW(Failure("The X display has no XInput 2"));
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XErrorTrap trap(display);
    XISelectEvents(display.get(), display.Root(), &mask, 1);
    if (const int code = trap.Sync()) {
      VANTRELL_THROW(Failure("Selecting raw input events failed (X error " + std::to_string(code) + ")"));
    }
    // The screen saver's changes come with the input events; its state now is asked once.
    int saverError = 0;
    if (XScreenSaverQueryExtension(display.get(), &saverEventBase, &saverError) == True) {
      XScreenSaverSelectInput(display.get(), display.Root(), ScreenSaverNotifyMask);
      XScreenSaverInfo info{};
      if (XScreenSaverQueryInfo(display.get(), display.Root(), &info) != 0)
        saverRunning.store(info.state == ScreenSaverOn);
    } else {
      saverEventBase = -1;
    }
    // A window of our own whose property changes give the server's present time.
    clockWindow = XCreateSimpleWindow(display.get(), display.Root(), -1, -1, 1, 1, 0, 0, 0);
    clockAtom = XInternAtom(display.get(), "_VANTRELL_INPUT_CLOCK", False);
    XSelectInput(display.get(), clockWindow, PropertyChangeMask);
  }

  // Under `lock`: counts one event read at `readMs`. True for the property change of the clock
  // window, whose server time is then in `stamp`.
  bool Handle(XEvent& event, int64_t readMs, bool& mouse, bool& keyboard, uint32_t& stamp) {
    if (event.type == PropertyNotify && event.xproperty.window == clockWindow) {
      stamp = static_cast<uint32_t>(event.xproperty.time);
      return true;
    }
    if (saverEventBase >= 0 && event.type == saverEventBase + ScreenSaverNotify) {
      const int state = reinterpret_cast<const XScreenSaverNotifyEvent&>(event).state;
      saverRunning.store(state == ScreenSaverOn || state == ScreenSaverCycle);
      return false;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xiOpcode) return false;
    bool isMouse = false;
    bool isKeyboard = false;
    switch (event.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        isKeyboard = true;
        break;
      case XI_RawMotion:
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        isMouse = true;
        break;
      default:
        return false;
    }
    mouse = mouse || isMouse;
    keyboard = keyboard || isKeyboard;
    if (XGetEventData(display.get(), &event.xcookie)) {
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      seconds.Add(static_cast<uint32_t>(raw->time), isMouse, isKeyboard, readMs);
      XFreeEventData(display.get(), &event.xcookie);
    } else {
      seconds.AddUntimed(isMouse, isKeyboard);
    }
    return false;
  }

  // Under `lock`: reads the queued events; with `pointer` also compares the pointer position.
  void Read(bool pointer) {
    bool mouse = false;
    bool keyboard = false;
    const int64_t readMs = BootMs();
    uint32_t stamp = 0;
    while (XPending(display.get()) > 0) {
      XEvent event;
      XNextEvent(display.get(), &event);
      Handle(event, readMs, mouse, keyboard, stamp);  // a stamp no one waits for is stale
    }
    // The pointer is asked (a round trip) only in quiet collects, and only in every so
    // many of them: motion that the server does not report raw (a warp, synthetic input
    // on some servers) still counts, in the quiet collect that finds it moved. A read that
    // saw any input has counted its seconds already, moves made with it included, so the
    // place is learnt again in the first quiet collect after it instead of being compared
    // with one from before: the backstop never counts a move of seconds already counted.
    if (mouse || keyboard) {
      havePointer = false;
      quietCollects = 0;
    } else if (pointer && (!havePointer || ++quietCollects >= QUIET_COLLECTS_PER_POINTER_QUERY)) {
      quietCollects = 0;
      mouse = PointerMoved();
      if (mouse) seconds.AddUntimed(true, false);
    }
    if (mouse || keyboard) sink(mouse, keyboard);
  }

  // Under `lock`: the server's time now, from this machine's clock and the offset, measured
  // anew when it may no longer hold.
  uint32_t ServerNow() {
    const int64_t monotonic = MonotonicMs();
    const int64_t suspended = BootMs() - monotonic;
    const uint32_t estimate = static_cast<uint32_t>(monotonic) + clockOffset;
    const std::optional<uint32_t> newest = seconds.NewestTime();
    const bool stale =
        !clockKnown || monotonic - clockMeasuredMs > kClockRemeasureMs ||
        std::abs(suspended - clockSuspendedMs) > kSuspendMs ||
        (newest && static_cast<int32_t>(*newest - estimate) > static_cast<int32_t>(kClockSlackMs));
    if (!stale) return estimate;
    MeasureClock();
    return static_cast<uint32_t>(MonotonicMs()) + clockOffset;
  }

  // Under `lock`: the offset of the server's clock from ours, by one round trip; what arrives
  // before the answer is counted as Read counts it.
  void MeasureClock() {
    XChangeProperty(display.get(), clockWindow, clockAtom, XA_INTEGER, 32, PropModeAppend,
                    nullptr, 0);
    bool mouse = false;
    bool keyboard = false;
    const int64_t readMs = BootMs();
    const int64_t before = MonotonicMs();
    uint32_t stamp = 0;
    bool answered = false;
    while (!answered) {
      // Xlib's blocking read would crash on a connection closed under it (the client left
      // the desktop), so the answer is awaited on the descriptor.
      if (XPending(display.get()) == 0) {  // flushes the request
        if (DesktopLeft()) break;
        pollfd readable{ConnectionNumber(display.get()), POLLIN, 0};
        poll(&readable, 1, -1);
        continue;
      }
      XEvent event;
      XNextEvent(display.get(), &event);
      answered = Handle(event, readMs, mouse, keyboard, stamp);
    }
    const int64_t after = MonotonicMs();
    if (mouse || keyboard) {
      havePointer = false;  // as in Read: the place is learnt again after input
      quietCollects = 0;
      sink(mouse, keyboard);
    }
    if (!answered) return;
    // The server stamped it somewhere between our request and its answer.
    clockOffset = stamp - static_cast<uint32_t>(before + (after - before) / 2);
    clockKnown = true;
    clockMeasuredMs = after;
    clockSuspendedMs = BootMs() - after;
    ++clockMeasures;
  }

  bool PointerMoved() {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(display.get(), display.Root(), &root, &child, &x, &y, &wx, &wy, &buttons)) {
      return false;  // the pointer is on another screen: nothing to compare
    }
    const bool moved = havePointer && (x != pointerX || y != pointerY);
    havePointer = true;
    pointerX = x;
    pointerY = y;
    return moved;
  }

  bool QueuedLocally() {
    std::lock_guard<std::mutex> guard(lock);
    return XQLength(display.get()) > 0;
  }

  bool CollectorActive() const {
    itimerspec left{};
    timerfd_gettime(collector.get(), &left);
    return left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0;
  }

  // Waits for `fd` (or the stop) up to `timeoutMs` (-1: no limit); false when stopped.
  bool Wait(int fd, int timeoutMs, bool& ready) {
    pollfd fds[2] = {{stop.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    ready = n > 0 && fd >= 0 && (fds[1].revents & POLLIN);
    return !(n > 0 && (fds[0].revents & POLLIN));
  }

  Sink sink;
  XDisplay display;
  std::mutex lock;  // one thread at a time on `display`
  int xiOpcode = 0;
  int saverEventBase = -1;  // -1: the display has no screen-saver extension
  std::atomic<bool> saverRunning{false};
  bool havePointer = false;
  int quietCollects = 0;  // since the pointer was last asked or input last came
  int pointerX = 0;
  int pointerY = 0;
  InputSeconds seconds;  // of the input read so far
  Window clockWindow = 0;
  Atom clockAtom = 0;
  bool clockKnown = false;
  uint32_t clockOffset = 0;       // the server's clock less our monotonic one, wrapping
  int64_t clockMeasuredMs = 0;    // on our monotonic clock
  int64_t clockSuspendedMs = 0;   // the boot clock less the monotonic one then
  std::atomic<uint64_t> clockMeasures{0};
  Fd stop;
  Fd collector;
};

InputWatcher::InputWatcher(Sink sink, const std::string& displayName)
    : state_(std::make_unique<State>(std::move(sink), displayName)) {
  lastArmedNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  ArmGrace();  // the owner is expected to collect; Run reads only if it does not
}

void InputWatcher::ArmGrace() {
  itimerspec grace{};
  grace.it_value.tv_sec = kCollectorGraceSeconds;
  timerfd_settime(state_->collector.get(), 0, &grace, nullptr);
}

InputWatcher::~InputWatcher() = default;

void InputWatcher::PushGrace() {
  // The grace is pushed ahead only once a good part of it has passed: a collector that calls
  // every second then costs the timer one system call every other second.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  constexpr int64_t kRearmNs = int64_t(kCollectorGraceSeconds - 1) * 1000000000;
  if (now - lastArmedNs_.load() >= kRearmNs) {
    lastArmedNs_.store(now);
    ArmGrace();
  }
}

void InputWatcher::Collect() {
  PushGrace();
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->Read(true);
}

std::vector<InputSecond> InputWatcher::CollectSeconds() {
  PushGrace();
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  s.Read(true);
  if (s.seconds.Empty()) return {};
  const uint32_t now = s.seconds.NeedsServerTime() ? s.ServerNow() : 0;
  return s.seconds.Take(now, BootMs());
}

void InputWatcher::CollectWithoutSeconds() {
  PushGrace();
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->Read(true);
  state_->seconds.Clear();
}

bool InputWatcher::ScreenSaverRunning() const { return state_->saverRunning.load(); }

uint64_t InputWatcher::ClockMeasures() const { return state_->clockMeasures.load(); }

void InputWatcher::Run() {
  State& s = *state_;
  const int xfd = ConnectionNumber(s.display.get());
  bool ready = false;
  while (true) {
    if (s.CollectorActive()) {
      const bool go = s.Wait(s.collector.get(), -1, ready);
      ++wakeups_;
      if (!go) return;
      if (ready) {
        uint64_t expirations = 0;
        if (read(s.collector.get(), &expirations, sizeof expirations) < 0) {
          // Already consumed or re-armed by a Collect in between: nothing to do.
        }
      }
      continue;
    }
    if (!s.QueuedLocally()) {
      const bool go = s.Wait(xfd, -1, ready);
      ++wakeups_;
      if (!go) return;
    }
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.Read(false);
    }
    // Events keep arriving at the server meanwhile and are read in one go next time.
    const bool go = s.Wait(-1, kReadPauseMs, ready);
    ++wakeups_;
    if (!go) return;
  }
}

void InputWatcher::Stop() {
  const uint64_t one = 1;
  if (write(state_->stop.get(), &one, sizeof one) < 0) {
    // The counter only overflows after 2^64 stops; a failed write leaves it signalled.
  }
}

struct UserIdle::State {
  explicit State(const std::string& name) : display(name) {
    int error = 0;
    available = XScreenSaverQueryExtension(display.get(), &eventBase, &error) == True;
    if (!available) {
      LOG_ERROR("The X display has no screen-saver extension: no idle time");
      return;
    }
    // From here the server tells every change; the state at the start is asked once.
    XScreenSaverSelectInput(display.get(), display.Root(), ScreenSaverNotifyMask);
    XScreenSaverInfo info{};
    int64_t before = 0;
    int64_t after = 0;
    notifiedRunning = Query(info, before, after) && info.state == ScreenSaverOn;
  }

  // Under `lock`: the notifications that arrived so far.
  void ReadNotifications() {
    while (XPending(display.get()) > 0) {
      XEvent event;
      XNextEvent(display.get(), &event);
      if (event.type != eventBase + ScreenSaverNotify) continue;
      const int state = reinterpret_cast<const XScreenSaverNotifyEvent&>(event).state;
      notifiedRunning = state == ScreenSaverOn || state == ScreenSaverCycle;
    }
  }

  // Server idle time, with the local clock read just before and after the request.
  bool Query(XScreenSaverInfo& info, int64_t& before, int64_t& after) {
    auto now = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    before = now();
    const Status ok = XScreenSaverQueryInfo(display.get(), display.Root(), &info);
    after = now();
    return ok != 0;
  }

  XDisplay display;
  std::mutex lock;
  bool available = false;
  int eventBase = 0;
  bool notifiedRunning = false;
  bool haveLast = false;
  int64_t lastEarliest = 0;  // the last input lay between these two local times
  int64_t lastLatest = 0;
  uint32_t tick = 0;
};

UserIdle::UserIdle(const std::string& displayName)
    : state_(std::make_unique<State>(displayName)) {}

UserIdle::~UserIdle() = default;

std::optional<uint32_t> UserIdle::LastInputTick() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.available) return std::nullopt;
  XScreenSaverInfo info{};
  int64_t before = 0;
  int64_t after = 0;
  if (!s.Query(info, before, after)) return std::nullopt;
  // The server measured the idle time somewhere between `before` and `after`, so the last
  // input lies in [before - idle, after - idle]. Only a window wholly after the previous
  // one is new input; otherwise both windows hold the same instant and the tick stays.
  // The server counts whole milliseconds, hence the slack.
  constexpr int64_t kSlackMs = 2;
  const int64_t earliest = before - static_cast<int64_t>(info.idle) - kSlackMs;
  const int64_t latest = after - static_cast<int64_t>(info.idle) + kSlackMs;
  if (!s.haveLast || earliest > s.lastLatest) {
    s.haveLast = true;
    s.lastEarliest = earliest;
    s.lastLatest = latest;
    s.tick = static_cast<uint32_t>(latest);
  } else {
    // Narrow the window to what both readings allow; the tick stays as it was.
    s.lastEarliest = std::max(s.lastEarliest, earliest);
    s.lastLatest = std::min(s.lastLatest, latest);
  }
  return s.tick;
}

bool UserIdle::ScreenSaverRunning() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.available) return false;
  XScreenSaverInfo info{};
  int64_t before = 0;
  int64_t after = 0;
  return s.Query(info, before, after) && info.state == ScreenSaverOn;
}

bool UserIdle::ScreenSaverRunningAsNotified() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.available) return false;
  s.ReadNotifications();
  return s.notifiedRunning;
}

}  // namespace Host
