// The platform's activity input: the input thread with its desktop-wide keyboard and mouse
// hooks, the two activity flags they raise, GetActivity with its last-input fallback,
// ReadActivity with the seconds the input came in, and the screen-saver test. W32Platform
// holds one and forwards its operations to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "backend/Vantrell/Platform.hpp"

namespace Host {
class InputWatcher;
class UserIdle;
struct InputSecond;
}  // namespace Host

class ActivityInput {
 public:
  // Watches the X display `display` ($DISPLAY when empty). Nothing runs until
  // BackendStartup; a display that cannot be opened gives an Error record, and then only
  // the flags (never raised) answer.
  explicit ActivityInput(const std::string& display = {});
  // Stops and joins an input thread that is still running.
  ~ActivityInput();
  ActivityInput(const ActivityInput&) = delete;
  ActivityInput& operator=(const ActivityInput&) = delete;

  // Starts the input thread and returns once its hooks are in place (or failed); a thread
  // that cannot be made throws the thread library's resource error.
  void BackendStartup();
  // Stops the input thread, waits for it and removes any hook left; also when it never ran.
  void BackendShutdown();

  // Whether mouse and keyboard input happened since the previous call; clears that state.
  // A moved last-input tick counts as input on both devices only while no hooks watch.
  // The tracking thread's only.
  void GetActivity(bool& mouse, bool& keyboard);
  // The same flags, and while the hooks watch, the seconds in which the input came, by the
  // display's own event times, newest first: input that waited for a process that could not
  // run is placed where it happened, not at the reading. Without hooks, no seconds. Either
  // call clears what the other would report. The tracking thread's only.
  Vantrell::Platform::ActivityReading ReadActivity();

  // Whether a screen saver runs now; a failed query counts as not running. Any thread.
  bool IsScreenSaverActive();

 private:
  void InputThreadProc();
  // Reads the hooks' events (handing over their seconds when `seconds` is given) or falls back
  // on the last-input tick, then reads and clears the flags.
  void Sample(bool& mouse, bool& keyboard, std::vector<Host::InputSecond>* seconds);
  void FallBackOnLastInput();
  void KeyboardHookProc();
  void MouseHookProc();

  const std::string m_display;
  std::unique_ptr<Host::UserIdle> m_idle;  // null when the display could not be opened

  std::atomic<bool> MouseActivity{false};
  std::atomic<bool> KeyboardActivity{false};
  uint32_t LastInputTime = 0;  // the tracking thread's only

  // The installed hooks and the start and stop handshake, shared by the input thread,
  // BackendStartup, BackendShutdown and GetActivity (which reads the hooks' queued events).
  std::mutex m_hookLock;
  std::condition_variable m_changed;
  std::shared_ptr<Host::InputWatcher> m_hooks;
  bool m_hooksReady = false;  // installed, or failed to install
  bool m_stopRequested = false;

  boost::thread m_input_thread;
};
