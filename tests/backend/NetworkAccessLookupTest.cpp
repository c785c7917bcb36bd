// Transfers whose name look-up never ends, in a network namespace of the test's own whose
// nameserver receives every query and answers none: a stop, the foreground deadline and the
// abort at shutdown each end the transfer within a second or two, long before the system
// resolver gives up. The requests run in a probe program inside the namespace, watched from
// here as a user's session would watch the client.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/SilentResolver.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A name that no hosts file holds, so that the look-up goes to the nameserver.
const char* const kUrl = "http://api.vantrell.test/api/v1/client";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The probe program run inside the namespace, with its standard output read back.
class Probe {
 public:
  Probe(const Testing::SilentResolver& resolver, const std::string& mode) {
    // Everything the child needs is prepared before fork: the test process has threads.
    std::vector<std::string> args = resolver.Inside();
    args.insert(args.end(), {VANTRELL_LOOKUP_PROBE_PATH, mode, kUrl});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    m_output = out[0];
  }
  ~Probe() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_output >= 0) close(m_output);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool Started() const { return m_pid > 0; }
  void Signal(int signal) const { kill(m_pid, signal); }

  // The probe's last line once it has ended, waiting up to `timeout`; none when it still runs.
  std::optional<std::string> Ended(std::chrono::seconds timeout) {
    const Clock::time_point give_up = Clock::now() + timeout;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (Clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    m_pid = -1;
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(m_output, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    // The log's records come first on the same output.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string::size_type last = text.rfind('\n');
    return last == std::string::npos ? text : text.substr(last + 1);
  }

 private:
  pid_t m_pid = -1;
  int m_output = -1;
};

struct Case {
  const char* name;
  const char* mode;
  bool signalled;      // a SIGTERM once the look-up has begun: the stop, or shutdown's abort
  const char* ending;  // the probe's line without the seconds
  double at_least;     // seconds the request took at least, as the probe measured
  double at_most;      // seconds from the first query to the probe's end, at most
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LookupThatNeverAnswers : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string why = resolver.Make();
    if (!why.empty()) GTEST_SKIP() << "no network namespace with a silent nameserver: " << why;
  }
  Testing::SilentResolver resolver;
};

TEST_P(LookupThatNeverAnswers, EndsTheTransferWithinSeconds) {
  const Case& c = GetParam();
  Probe probe(resolver, c.mode);
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(resolver.WaitForQuery(20s)) << "the look-up never reached the nameserver";
  const Clock::time_point asked = Clock::now();
  if (c.signalled) probe.Signal(SIGTERM);
  // The resolver alone would hold the request for a minute.
  const std::optional<std::string> line = probe.Ended(90s);
  ASSERT_TRUE(line.has_value()) << "still in the look-up after 90 s";
  const double ended_after = secondsSince(asked);
  EXPECT_LT(ended_after, c.at_most) << *line;
  const std::string::size_type seconds = line->find(" after=");
  ASSERT_NE(seconds, std::string::npos) << *line;
  EXPECT_EQ(line->substr(0, seconds), c.ending);
  const double took = std::atof(line->c_str() + seconds + 7);
  EXPECT_GE(took, c.at_least) << *line;
  EXPECT_LT(took, c.at_most + 2.0) << *line;
}

INSTANTIATE_TEST_SUITE_P(
    Phases, LookupThatNeverAnswers,
    ::testing::Values(
        // A stop signal while the event loop waits for a start-up request.
        Case{"StopInTheLookUp", "stop", true, "ended code=42", 0.0, 3.0},
        // The start-up request's deadline, 1.5 s here, counts the look-up too; it ends as a
        // time-out, as a lost network gives.
        Case{"DeadlineInTheLookUp", "deadline", false, "ended code=28", 1.5, 3.0},
        // Shutdown's abort after the grace, for another thread's transfer.
        Case{"AbortInTheLookUp", "abort", true, "ended code=42", 0.0, 3.0},
        // The connect limit, 2 s here, counts the look-up too, on any thread.
        Case{"ConnectLimitInTheLookUp", "connect", false, "ended code=28", 2.0, 3.5}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
