// How the process meets the signals of its surroundings: a pipe whose reader went away, and the
// requests to end (session end, Ctrl+C, a closed terminal), which the event loop takes as a
// Quit instead of dying with the work still queued.
#pragma once

#include <vector>

namespace Host {

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket whose reader has
// gone fails with EPIPE instead of ending the process. Call before any thread starts.
void IgnoreBrokenPipes();

// While it lives, SIGTERM, SIGINT and SIGHUP no longer end the process: each one arriving is
// written as one byte to a pipe (the only thing the handler does, an async-signal-safe
// write), and the owner's event loop watches Fd() and calls Take(). One at a time per process;
// made on the main thread before any other thread starts, so every thread inherits the setup.
class StopRequests {
 public:
  StopRequests();   // throws std::system_error when the pipe cannot be made
  ~StopRequests();  // gives the three signals their previous handling back
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Readable once a signal has arrived.
  int Fd() const { return m_read; }
  // The signals that arrived since the last call, in order of arrival; never blocks.
  std::vector<int> Take();

  // Whether a stop signal has arrived since the StopRequests was made, Take or not: for code
  // that holds up the event loop and must give way. Safe on any thread, never blocks.
  static bool Arrived();

  // "SIGTERM", "SIGINT", "SIGHUP", else "another signal".
  static const char* Name(int signal);

 private:
  int m_read = -1;
  int m_write = -1;
};

}  // namespace Host
