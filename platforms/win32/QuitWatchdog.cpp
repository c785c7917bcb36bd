// The quit's watchdog: a thread of its own, so that it acts also while the main thread waits
// for a thread that the disk holds, or itself waits for the disk.
#include "platforms/win32/QuitWatchdog.hpp"

#include <unistd.h>

#include <algorithm>

#include "backend/Log.hpp"
#include "platforms/host/DisplayLoss.hpp"

namespace {

// Standard error may itself be a file on the stalled disk: the line is told after the desktop
// has been left, with one write that nothing else waits for.
void TellOnStandardError(const std::string& line) {
  const std::string text = line + "\n";
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nobody to tell: the log has it too.
  }
}

}  // namespace

QuitWatchdog::Senses QuitWatchdog::HostSenses() {
  return Senses{&Host::DiskWaits, [](const std::string& line) {
                  Host::LeaveTheDesktop();
                  TellOnStandardError(line);
                  LOG_ERROR(line);
                }};
}

QuitWatchdog::QuitWatchdog(Senses senses, std::chrono::milliseconds bound,
                           std::chrono::milliseconds recheck)
    : m_senses(std::move(senses)) {
  m_thread = std::thread(&QuitWatchdog::Watch, this, std::chrono::steady_clock::now() + bound,
                         recheck);
}

QuitWatchdog::~QuitWatchdog() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_finished = true;
  }
  m_finished_cond.notify_all();
  m_thread.join();
}

bool QuitWatchdog::Left() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_left;
}

std::string QuitWatchdog::LeaveLine(const std::vector<Host::DiskWait>& waits) {
  std::vector<std::string> files;
  size_t unnamed = 0;
  for (const Host::DiskWait& wait : waits) {
    if (wait.file.empty()) {
      ++unnamed;
    } else if (std::find(files.begin(), files.end(), wait.file) == files.end()) {
      files.push_back(wait.file);
    }
  }
  std::string line =
      "The disk does not answer: the client leaves the desktop now and ends once the disk has "
      "taken what is still being written";
  const char* separator = ": ";
  for (const std::string& file : files) {
    line += separator + file;
    separator = ", ";
  }
  if (unnamed > 0) {
    line += std::string(separator) + (files.empty() ? "what " : "and what ") +
            std::to_string(unnamed) + (files.empty() ? "" : " more") +
            (unnamed == 1 ? " thread writes" : " threads write");
  }
  return line;
}

void QuitWatchdog::Watch(std::chrono::steady_clock::time_point due,
                         std::chrono::milliseconds recheck) {
  Log::SetupThread("quit watchdog");
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_finished_cond.wait_until(lock, due, [this] { return m_finished; })) return;
  std::vector<Host::DiskWait> earlier;
  for (;;) {
    lock.unlock();
    const std::vector<Host::DiskWait> now = m_senses.diskWaits();
    std::vector<Host::DiskWait> held;
    for (const Host::DiskWait& wait : now) {
      const bool before = std::any_of(earlier.begin(), earlier.end(), [&](const Host::DiskWait& e) {
        return e.thread == wait.thread && e.file == wait.file;
      });
      if (before) held.push_back(wait);
    }
    if (!held.empty()) {
      m_senses.leave(LeaveLine(held));
      lock.lock();
      m_left = true;
      // Once is enough; the thread ends with the watch, as it would have without acting.
      m_finished_cond.wait(lock, [this] { return m_finished; });
      return;
    }
    earlier = now;
    lock.lock();
    if (m_finished_cond.wait_for(lock, recheck, [this] { return m_finished; })) return;
  }
}
