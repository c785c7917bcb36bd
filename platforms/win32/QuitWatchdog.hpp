// Keeps a disk that does not answer from holding the user's desktop at the end of the program:
// a thread inside a write to a stalled disk cannot be ended, not even by SIGKILL, and the
// process lives on until the disk answers. When the quit has not finished within its bound
// and threads still wait for the disk, the client leaves the desktop (its tray icon and
// windows go) and says so once on standard error and in the log; the process still ends by
// itself once the disk has taken what its threads write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platforms/host/DiskWaits.hpp"

class QuitWatchdog {
 public:
  // What the watchdog looks at and what it does: the host's own by default, a test's fakes.
  struct Senses {
    std::function<std::vector<Host::DiskWait>()> diskWaits;
    // Takes the client off the desktop and tells `line`.
    std::function<void(const std::string& line)> leave;
  };
  static Senses HostSenses();

  // How long a quit may take before a disk that does not answer is looked for; then how often
  // it is looked for again. A thread counts as held by the disk when it is found waiting in
  // two looks in a row, so that a write that only takes its usual moment does not.
  static constexpr std::chrono::milliseconds Bound{8000};
  static constexpr std::chrono::milliseconds Recheck{500};

  // Starts watching: the quit has begun.
  explicit QuitWatchdog(Senses senses = HostSenses(), std::chrono::milliseconds bound = Bound,
                        std::chrono::milliseconds recheck = Recheck);
  // The quit has finished: the watchdog ends without acting, unless it already did.
  ~QuitWatchdog();
  QuitWatchdog(const QuitWatchdog&) = delete;
  QuitWatchdog& operator=(const QuitWatchdog&) = delete;

  // Whether the client has left the desktop.
  bool Left() const;

  // The line told for `waits`: what the disk still holds.
  static std::string LeaveLine(const std::vector<Host::DiskWait>& waits);

 private:
  void Watch(std::chrono::steady_clock::time_point due, std::chrono::milliseconds recheck);

  Senses m_senses;
  mutable std::mutex m_lock;
  std::condition_variable m_finished_cond;
  bool m_finished = false;
  bool m_left = false;
  std::thread m_thread;
};
