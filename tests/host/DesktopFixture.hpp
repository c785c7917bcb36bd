// A real desktop for tests beside the private X server: a private D-Bus session bus, a tray
// manager (trayer) and a notification daemon (dunst), each started and stopped by the test,
// plus the log records written meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "XServerFixture.hpp"

namespace TestX {

// A program run in the background with some environment variables set; stopped (TERM, then
// KILL) by Stop or the destructor. Its output goes to `logPath`.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment, const std::string& logPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running();
  void Stop();
  // SIGSTOP / SIGCONT: the process keeps its sockets but answers nothing meanwhile.
  void Freeze();
  void Thaw();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A private session bus (dbus-daemon with a configuration of our own: no service is started
// on demand, so a missing service stays missing). DBUS_SESSION_BUS_ADDRESS names it while
// it lives.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  const std::string& Address() const { return address_; }

 private:
  std::string workDir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  bool hadAddress_ = false;
  std::string previousAddress_;
};

// trayer on the server's display: Start waits until it owns the tray selection.
class TrayManager {
 public:
  explicit TrayManager(const XServer& server);
  ~TrayManager();
  void Start();
  void Stop();
  // The window that holds the selection (0 while none does).
  unsigned long SelectionOwner() const;
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

 private:
  const XServer& server_;
  std::string workDir_;
  std::unique_ptr<ChildProcess> process_;
};

// One notification as dunst keeps it in its history.
struct ShownNotification {
  std::string appName;
  std::string summary;
  std::string body;     // as the client sent it
  std::string message;  // as dunst shows it (its markup applied, with the format "%b")
  int id = 0;
  long long timeoutUs = 0;  // how long it stays, as dunst keeps it
};

// dunst on the server's display and the session bus, its markup set to "strip": tags in a
// body are removed and entities kept, so a body shows as typed only when it was escaped.
class NotificationDaemon {
 public:
  NotificationDaemon(const XServer& server, const SessionBus& bus);
  ~NotificationDaemon();
  // Waits until it answers on the bus.
  void Start();
  void Stop();
  ChildProcess* Process() { return process_.get(); }

  // dunstctl count displayed.
  int Displayed() const;
  // Closes every shown notification, then reads the history, newest first.
  std::vector<ShownNotification> CloseAllAndReadHistory() const;

 private:
  int Dunstctl(const std::vector<std::string>& args, std::string* output) const;
  const XServer& server_;
  const SessionBus& bus_;
  std::string workDir_;
  std::unique_ptr<ChildProcess> process_;
};

// The log records written to standard output while it lives (the log writes every record
// there); lines are read once, by Lines or Count.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  const std::vector<std::string>& Lines();
  // Records of `severity` ("DEBUG", "INFO", "ERROR") whose line contains `text`.
  size_t Count(const std::string& severity, const std::string& text = "");

 private:
  bool stopped_ = false;
  std::vector<std::string> lines_;
};

// Waits for `fd` to become readable and calls `dispatch`, until `condition` holds or
// `timeout` passes; the way an owner's event loop drives a host service.
bool PumpUntil(int fd, const std::function<void()>& dispatch, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh Xvfb and a fresh private session bus for each test; the tray manager and the
// notification daemon are there to start.
class DesktopTest : public XServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TrayManager> tray;
  std::unique_ptr<NotificationDaemon> notifications;
};

}  // namespace TestX
