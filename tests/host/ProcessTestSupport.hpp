// Process-level helpers for the host and platform tests: private folders, small disks of their
// own, environment variables set for one test, files read back, and a piece of a test run in a
// forked child (for faults, crashes, rebound standard streams, state decided once per process,
// a second process).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>

#include <boost/filesystem.hpp>

namespace TestProcess {

struct TempFolder {
  TempFolder()
      : path(boost::filesystem::temp_directory_path() /
             boost::filesystem::unique_path("vantrell-test-%%%%-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path);
  }
  ~TempFolder() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const boost::filesystem::path path;
};

// A tmpfs of `options` ("size=64k", ...) mounted on the folder `where` for the life of the
// object; root only (Mounted() tells). A folder that no rename can move, a disk that fills.
class ScopedMount {
 public:
  ScopedMount(const boost::filesystem::path& where, const std::string& options)
      : m_where(where) {
    m_mounted =
        ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~ScopedMount() {
    if (m_mounted && ::umount2(m_where.c_str(), 0) != 0) ::umount2(m_where.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool Mounted() const { return m_mounted; }

 private:
  const boost::filesystem::path m_where;
  bool m_mounted = false;
};

// Sets (or, with null, unsets) one environment variable until it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had)
      setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      unsetenv(m_name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_had = false;
};

inline std::string ReadFile(const boost::filesystem::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything written to `fd` until its last writer closes it; closes `fd`.
inline std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

inline void WriteFile(const boost::filesystem::path& file, const std::string& content) {
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out << content;
}

// How often `needle` occurs in `text`.
inline int Count(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

struct Result {
  bool exited = false;  // ended by _exit with `code`
  int code = -1;
  int signal = 0;       // the signal that ended it, when it did not exit
  bool timedOut = false;
  std::string output;   // standard output and everything written to the report descriptor
};

struct Options {
  bool detachTerminal = true;  // setsid(): the child has no controlling terminal
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

// `body` runs in the child and its result becomes the exit code; it gets a descriptor (not 0,
// 1 or 2, close-on-exec) that reaches the same output even while the standard streams point
// elsewhere.
inline Result Run(const std::function<int(int report)>& body, const Options& options = {}) {
  std::cout.flush();
  std::fflush(nullptr);
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    if (options.detachTerminal) setsid();
    dup2(channel[1], STDOUT_FILENO);
    const int report = fcntl(channel[1], F_DUPFD_CLOEXEC, 10);
    int code = 99;
    try {
      code = body(report);
    } catch (...) {
      code = 98;
    }
    std::cout.flush();
    std::fflush(nullptr);
    _exit(code);
  }
  close(channel[1]);
  Result result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  bool ended = false;
  // Read until the child has ended and its output is drained; programs it started may hold
  // the pipe open for longer, so the end of the child, not the end of the pipe, decides.
  while (true) {
    pollfd ready{channel[0], POLLIN, 0};
    if (poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN)) {
      char buffer[4096];
      const ssize_t n = read(channel[0], buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
        continue;
      }
    }
    if (ended) break;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      continue;  // one more pass drains what is left
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
  }
  close(channel[0]);
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// Gives the calling process (a session leader without a terminal, as Run makes its children) a
// controlling terminal of its own, as a program started from a shell has; the descriptor of the
// terminal's other side is returned and must stay open while the terminal is needed.
inline int AttachTerminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  if (name == nullptr || open(name, O_RDWR | O_CLOEXEC) < 0) return -1;  // becomes the terminal
  return master;
}

inline void Report(int report, const std::string& text) {
  const std::string line = text + "\n";
  if (write(report, line.data(), line.size()) < 0) return;
}

}  // namespace TestProcess
