// Desktop notifications through org.freedesktop.Notifications on the session bus, with
// sd-bus: every call is asynchronous and its answer arrives in Dispatch, so the caller's
// thread never waits for the bus. One epoll descriptor gathers the bus connection and its
// time-outs, so the owner's event loop has a single, stable descriptor to watch.
#include "platforms/host/DesktopNotifications.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <string>

#include <systemd/sd-bus.h>

#include "backend/Log.hpp"
#include "platforms/host/dbus/NotificationText.hpp"

namespace Host {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int32_t kExpireMs = 5000;
// A service that takes longer than this to answer is taken as gone; nothing waits for it.
constexpr uint64_t kCallTimeoutUsec = 10 * 1000 * 1000;

struct Request {
  NotificationKind kind;
  std::string title;
  std::string message;
};

const char* IconName(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::Info: return "dialog-information";
    case NotificationKind::Warning: return "dialog-warning";
    case NotificationKind::Error: return "dialog-error";
    default: return "";
  }
}

// The specification's urgency levels: low, normal, critical.
uint8_t Urgency(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::Info:
    case NotificationKind::Warning: return 1;
    case NotificationKind::Error: return 2;
    default: return 0;
  }
}

std::string ErrorText(const sd_bus_error* error, int code) {
  if (error && error->name) {
    return std::string(error->name) + (error->message ? ": " + std::string(error->message) : "");
  }
  return std::string("error ") + std::to_string(-code);
}

}  // namespace

struct DesktopNotifications::State {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  sd_bus* bus = nullptr;
  int watchedFd = -1;

  enum class Capabilities { Unknown, Asking, Known } capabilities = Capabilities::Unknown;
  bool bodyMarkup = false;
  sd_bus_slot* call = nullptr;  // the one call in flight, if any
  uint32_t lastId = 0;          // the id of our notification on screen, replaced by the next
  bool sentStays = false;       // the one in flight is an error: the next one replaces nothing
  // Errors in the order shown, then at most one other: a newer notification takes the place
  // of an older one not yet sent, never of an error, which asks something of the user.
  std::deque<Request> waiting;

  ~State() {
    Disconnect();
    close(timer);
    close(epoll);
  }

  bool Connect();
  void Disconnect();
  void Pump();
  void AskCapabilities();
  void SendNotify(const Request& request);
  void NotShown(const std::string& why);
  void UpdateWatch();

  static int OnCapabilities(sd_bus_message* reply, void* self, sd_bus_error* error);
  static int OnNotify(sd_bus_message* reply, void* self, sd_bus_error* error);
};

bool DesktopNotifications::State::Connect() {
  if (bus) return true;
  sd_bus* opened = nullptr;
  if (sd_bus_open_user(&opened) < 0) return false;
  bus = opened;
  sd_bus_set_description(bus, "notifications");
  watchedFd = sd_bus_get_fd(bus);
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = watchedFd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, watchedFd, &watch);
  return true;
}

void DesktopNotifications::State::Disconnect() {
  if (!bus) return;
  if (watchedFd >= 0) epoll_ctl(epoll, EPOLL_CTL_DEL, watchedFd, nullptr);
  watchedFd = -1;
  call = sd_bus_slot_unref(call);
  bus = sd_bus_close_unref(bus);
  capabilities = Capabilities::Unknown;
  lastId = 0;
  const itimerspec off{};
  timerfd_settime(timer, 0, &off, nullptr);
}

void DesktopNotifications::State::NotShown(const std::string& why) {
  LOG_DEBUG("Desktop notification not shown: " << why);
}

// One call at a time: the capabilities first (they decide how the body is written), then
// the latest request, so that each notification can name the one it replaces.
void DesktopNotifications::State::Pump() {
  if (!bus || call || waiting.empty()) return;
  if (capabilities != Capabilities::Known) {
    AskCapabilities();
    return;
  }
  const Request request = std::move(waiting.front());
  waiting.pop_front();
  SendNotify(request);
}

void DesktopNotifications::State::AskCapabilities() {
  capabilities = Capabilities::Asking;
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus, &message, kService, kPath, kInterface,
                                         "GetCapabilities");
  if (r >= 0) r = sd_bus_call_async(bus, &call, message, &OnCapabilities, this, kCallTimeoutUsec);
  sd_bus_message_unref(message);
  if (r < 0) {
    capabilities = Capabilities::Unknown;
    waiting.clear();
    NotShown(ErrorText(nullptr, r));
  }
}

void DesktopNotifications::State::SendNotify(const Request& request) {
  const std::string summary = NotificationSummary(request.title);
  const std::string body = NotificationBody(request.message, bodyMarkup);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kInterface, "Notify");
  if (r >= 0) {
    r = sd_bus_message_append(m, "susss", "Vantrell", lastId, IconName(request.kind),
                              summary.c_str(), body.c_str());
  }
  if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  // The desktop entry's name (vantrell.desktop) lets the desktop file them under the program.
  if (r >= 0) {
    r = sd_bus_message_append(m, "a{sv}", 2, "urgency", "y", Urgency(request.kind),
                              "desktop-entry", "s", "vantrell");
  }
  if (r >= 0) r = sd_bus_message_append(m, "i", kExpireMs);
  if (r >= 0) r = sd_bus_call_async(bus, &call, m, &OnNotify, this, kCallTimeoutUsec);
  sd_bus_message_unref(m);
  sentStays = request.kind == NotificationKind::Error;
  if (r < 0) NotShown(ErrorText(nullptr, r));
}

int DesktopNotifications::State::OnCapabilities(sd_bus_message* reply, void* self,
                                                sd_bus_error*) {
  State& s = *static_cast<State*>(self);
  s.call = sd_bus_slot_unref(s.call);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    // No service (or a broken one): this request is dropped; the next one asks again.
    s.capabilities = Capabilities::Unknown;
    s.waiting.clear();
    s.NotShown(ErrorText(sd_bus_message_get_error(reply), 0));
    return 0;
  }
  s.bodyMarkup = false;
  if (sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
    const char* capability = nullptr;
    while (sd_bus_message_read(reply, "s", &capability) > 0) {
      if (std::string(capability) == "body-markup") s.bodyMarkup = true;
    }
    sd_bus_message_exit_container(reply);
  }
  s.capabilities = Capabilities::Known;
  s.Pump();
  return 0;
}

int DesktopNotifications::State::OnNotify(sd_bus_message* reply, void* self, sd_bus_error*) {
  State& s = *static_cast<State*>(self);
  s.call = sd_bus_slot_unref(s.call);
  uint32_t id = 0;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    s.NotShown(ErrorText(sd_bus_message_get_error(reply), 0));
    // The service may have gone or changed; the next request asks afresh.
    s.capabilities = Capabilities::Unknown;
    s.lastId = 0;
  } else if (sd_bus_message_read(reply, "u", &id) >= 0) {
    s.lastId = s.sentStays ? 0 : id;
  }
  s.Pump();
  return 0;
}

// What the bus needs next: reading always, writing while output waits, and a wake-up at
// its next time-out.
void DesktopNotifications::State::UpdateWatch() {
  if (!bus) return;
  const int events = sd_bus_get_events(bus);
  epoll_event watch{};
  watch.events = EPOLLIN;
  if (events > 0 && (events & POLLOUT)) watch.events |= EPOLLOUT;
  watch.data.fd = watchedFd;
  epoll_ctl(epoll, EPOLL_CTL_MOD, watchedFd, &watch);

  uint64_t usec = UINT64_MAX;
  itimerspec when{};
  if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
    // Absolute on the monotonic clock; 0 (already due) must still fire.
    usec = usec ? usec : 1;
    when.it_value.tv_sec = static_cast<time_t>(usec / 1000000);
    when.it_value.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
  }
  timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

DesktopNotifications::DesktopNotifications() : state_(std::make_unique<State>()) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = state_->timer;
  epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->timer, &watch);
  state_->Connect();
  state_->UpdateWatch();
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::Show(NotificationKind kind, const std::string& title,
                                const std::string& message) {
  State& s = *state_;
  if (!s.Connect()) {
    s.NotShown("no session bus");
    return;
  }
  while (!s.waiting.empty() && s.waiting.back().kind != NotificationKind::Error) {
    s.waiting.pop_back();
  }
  s.waiting.push_back(Request{kind, title, message});
  s.Pump();
  // Sends what is ready without waiting for anything.
  Dispatch();
}

int DesktopNotifications::Fd() const { return state_->epoll; }

bool DesktopNotifications::Idle() const { return !state_->call && state_->waiting.empty(); }

void DesktopNotifications::Dispatch() {
  State& s = *state_;
  uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t n = read(s.timer, &expirations, sizeof expirations);
  if (!s.bus) return;
  int r = 0;
  while ((r = sd_bus_process(s.bus, nullptr)) > 0) {
  }
  if (r < 0) {
    // The bus went away; anything still asked for is lost and the next Show reconnects.
    if (!s.waiting.empty()) s.NotShown("the session bus closed: " + ErrorText(nullptr, r));
    s.waiting.clear();
    s.Disconnect();
    return;
  }
  s.UpdateWatch();
}

}  // namespace Host
