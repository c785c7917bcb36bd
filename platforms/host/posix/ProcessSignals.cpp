// Signals on POSIX: SIGPIPE ignored, and the three stop signals turned into bytes on a
// self-pipe (non-blocking at both ends, close-on-exec) that the event loop reads.
#include "platforms/host/ProcessSignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace Host {
namespace {

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler's end of the pipe; -1 while no StopRequests lives.
std::atomic<int> g_writeEnd{-1};
// Set by the handler, so it must be lock-free to be safe there.
std::atomic<bool> g_arrived{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");
struct sigaction g_previous[3];

void OnStopSignal(int signal) {
  const int savedErrno = errno;
  const int fd = g_writeEnd.load();
  if (fd >= 0) {
    g_arrived.store(true);
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a stop request; this one adds nothing.
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

StopRequests::StopRequests() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot make the signal pipe");
  m_read = fds[0];
  m_write = fds[1];
  g_arrived.store(false);
  g_writeEnd.store(m_write);
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads and waits elsewhere carry on undisturbed
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &action, &g_previous[i]);
}

StopRequests::~StopRequests() {
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  g_writeEnd.store(-1);
  close(m_write);
  close(m_read);
}

std::vector<int> StopRequests::Take() {
  std::vector<int> signals;
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = read(m_read, buffer, sizeof buffer);
    if (n > 0) {
      signals.insert(signals.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return signals;  // empty for now (EAGAIN)
  }
}

bool StopRequests::Arrived() { return g_arrived.load(); }

const char* StopRequests::Name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "another signal";
  }
}

}  // namespace Host
