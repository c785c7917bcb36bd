// The console window on POSIX: a pseudo-terminal whose master side is handed to xterm in its
// slave mode (-S), which shows it in a window and first sends back that window's id; the
// standard streams are rebound with dup2 and given back the same way.
#include "platforms/host/ConsoleWindow.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace Host {
namespace {

const int TERMINAL_SIDE_FD = 3;  // where xterm finds the master side
const int STOP_TIMEOUT_MS = 5000;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) close(m_fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// Keys arrive one by one and unseen; Ctrl+C is a key like any other, so it cannot end the
// program; output line ends become CR LF for the terminal.
void SetConsoleMode(int fd) {
  termios mode{};
  if (tcgetattr(fd, &mode) != 0) return;
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_oflag |= OPOST | ONLCR;
  mode.c_cflag = (mode.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &mode);
}

// The first line xterm sends in slave mode: its window id in hexadecimal.
bool ReadWindowId(int fd, unsigned long& window) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ConsoleWindow::START_TIMEOUT_MS);
  std::string line;
  while (line.size() < 64) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLIN) == 0) return false;  // timeout, or xterm gone
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') {
      char* end = nullptr;
      window = std::strtoul(line.c_str(), &end, 16);
      return end != line.c_str() && window != 0;
    }
    line += c;
  }
  return false;
}

pid_t StartTerminal(int master, const std::string& slaveName, const std::string& title) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // xterm keeps our standard error for its own complaints, nothing else of ours.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, master, TERMINAL_SIDE_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, TERMINAL_SIDE_FD + 1);
  const std::string slaveOption = "-S" + slaveName + "/" + std::to_string(TERMINAL_SIDE_FD);
  std::vector<std::string> arguments = {"xterm", "-T", title, slaveOption};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, "xterm", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Fail("cannot start xterm", error);
  return pid;
}

bool Reap(pid_t pid, int timeoutMs) {
  for (int waited = 0;; waited += 10) {
    const pid_t result = waitpid(pid, nullptr, WNOHANG);
    if (result == pid || (result < 0 && errno == ECHILD)) return true;
    if (waited >= timeoutMs) return false;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  if (Reap(pid, STOP_TIMEOUT_MS)) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void FlushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

bool ProcessHasTerminal() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

ConsoleWindow::ConsoleWindow(std::mutex& outputLock) : m_outputLock(outputLock) {}

ConsoleWindow::~ConsoleWindow() { Close(); }

void ConsoleWindow::Open(const std::string& title, const std::string& firstLine) {
  if (IsOpen()) return;
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) Fail("cannot open a pseudo-terminal", errno);
  char slaveName[128];
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), slaveName, sizeof slaveName) != 0)
    Fail("cannot prepare the pseudo-terminal", errno);
  UniqueFd slave(open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) Fail("cannot open the pseudo-terminal", errno);
  SetConsoleMode(slave.get());

  const pid_t terminal = StartTerminal(master.get(), slaveName, title);
  master.reset();  // xterm holds it now; its end shows as a hang-up on our side
  unsigned long window = 0;
  if (!ReadWindowId(slave.get(), window)) {
    Stop(terminal);
    throw std::runtime_error("xterm did not show its window");
  }

  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    FlushStandardStreams();
    for (int fd = 0; fd < 3; ++fd) {
      m_saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      dup2(slave.get(), fd);
    }
    std::fputs(firstLine.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  m_terminalFd = slave.release();
  m_terminal = terminal;
  m_window = window;
}

void ConsoleWindow::Close() {
  if (m_terminal < 0) return;
  Release();
  Stop(m_terminal);
  m_terminal = -1;
}

bool ConsoleWindow::IsOpen() {
  if (m_terminal < 0) return false;
  pid_t result;
  do {
    result = waitpid(m_terminal, nullptr, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return true;
  // The user closed the window: the streams come back, as after Close.
  Release();
  m_terminal = -1;
  return false;
}

void ConsoleWindow::WaitForKey(int wakeFd) {
  if (!IsOpen()) return;
  tcflush(m_terminalFd, TCIFLUSH);  // only a key pressed from now on counts
  // poll, unlike a read, is never restarted after a signal handler, and it watches the wake-up
  // too; a negative descriptor is left out by poll itself.
  pollfd ready[2] = {{m_terminalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLIN) == 0) return;  // hung up: the window is gone
    char key;
    if (read(m_terminalFd, &key, 1) < 0 && errno == EINTR) continue;
    return;
  }
}

void ConsoleWindow::Release() {
  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    FlushStandardStreams();
    for (int fd = 0; fd < 3; ++fd) Rebind(fd);
  }
  close(m_terminalFd);
  m_terminalFd = -1;
  m_window = 0;
}

void ConsoleWindow::Rebind(int fd) {
  if (m_saved[fd] >= 0) {
    dup2(m_saved[fd], fd);
    close(m_saved[fd]);
  } else {
    close(fd);
  }
  m_saved[fd] = -1;
}

}  // namespace Host
