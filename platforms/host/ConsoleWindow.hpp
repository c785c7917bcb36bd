// A console window for a program that has none: a terminal window (xterm) on a pseudo-terminal
// of its own, with the process's standard input, output and error bound to it while it is shown.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace Host {

// Whether the process runs with a terminal of its own (it has a controlling terminal), as a
// program started from a shell does.
bool ProcessHasTerminal();

class ConsoleWindow {
 public:
  // `outputLock` serialises everything written to standard output; the streams are rebound
  // only while it is held, so no line is split between two places.
  explicit ConsoleWindow(std::mutex& outputLock);
  ~ConsoleWindow();  // closes the window
  ConsoleWindow(const ConsoleWindow&) = delete;
  ConsoleWindow& operator=(const ConsoleWindow&) = delete;

  // Shows the window titled `title` and binds the standard streams to it; `firstLine` is its
  // first line, written before any other output can reach it. Throws std::runtime_error when no
  // window can be shown (for example when xterm is not installed); the streams stay as they were.
  void Open(const std::string& title, const std::string& firstLine);
  // Gives the standard streams back and closes the window.
  void Close();
  // Whether the window is shown; a window that the user closed counts as closed.
  bool IsOpen();
  // Waits for one key press in the window, without echo; returns at once when it is not shown,
  // when the user closes it, and as soon as `wakeFd` (unless -1) is readable, whose bytes it
  // leaves unread: the wait must not outlast a request to end.
  void WaitForKey(int wakeFd = -1);

  unsigned long GetWindowId() const { return m_window; }
  pid_t GetTerminalProcess() const { return m_terminal; }

  // How long Open waits for the terminal's window.
  static constexpr int START_TIMEOUT_MS = 20000;

 private:
  void Rebind(int fd);
  void Release();

  std::mutex& m_outputLock;
  int m_terminalFd = -1;  // our side (the slave) of the pseudo-terminal
  int m_saved[3] = {-1, -1, -1};
  pid_t m_terminal = -1;
  unsigned long m_window = 0;
};

}  // namespace Host
