// Short messages for the user in the desktop's notification popups (the counterpart of the
// Windows shell's balloons), shown by whatever notification service the desktop session runs.
// The session bus and its protocol stay in the implementation.
#pragma once

#include <memory>
#include <string>

namespace Host {

// The icon (and urgency) of a notification; the values of the shell's balloon icons
// (NIIF_NONE, NIIF_INFO, NIIF_WARNING, NIIF_ERROR), which are also those of the user
// interface's NotificationType, so `static_cast<NotificationKind>(type)` maps one to the
// other. Any other value is shown as None.
enum class NotificationKind : int { None = 0, Info = 1, Warning = 2, Error = 3 };

// The program's notifications; each one replaces the previous one still on screen, but an
// Error one is never replaced: it stays until it times out or the user closes it.
// Single-threaded like Host::TrayIcon: one thread constructs it, calls Show and Dispatch.
// The owner's event loop watches Fd() for reading and calls Dispatch when it is readable
// (for example with Fl::add_fd); no thread of its own, no wake-ups while nothing happens.
class DesktopNotifications {
 public:
  // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS) without waiting for it. Never
  // throws: without a bus every Show logs one Debug record and shows nothing (and tries the
  // bus again, so a session bus that starts later is used).
  DesktopNotifications();
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Shows the first 63 characters of `title` (UTF-8; "Vantrell" when empty) over the first
  // 255 characters of `message`, for 5 seconds, and returns at once: the service is asked asynchronously and
  // its answer handled by Dispatch. Text is shown as typed ("R&D <x>" stays so). When no
  // notification service answers, one Debug record and nothing else.
  void Show(NotificationKind kind, const std::string& title, const std::string& message);

  // Readable whenever Dispatch has something to do; the same descriptor for the object's
  // whole life, also while there is no bus.
  int Fd() const;
  // Handles the bus's answers without blocking.
  void Dispatch();

  // Whether nothing waits for the service any more: every Show so far was answered (shown
  // or refused). Lets a caller that is about to exit give the last one a moment.
  bool Idle() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Host
