// Transfers whose name look-up never ends, in a network namespace of the test's own whose
// nameserver receives every query and answers none: a stop, the foreground deadline and the
// abort at shutdown each end the transfer within a second or two, long before the system
// resolver gives up. The requests run in a probe program inside the namespace, watched from
// here as a user's session would watch the client.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whatever the system's resolver does, it waits 30 s per try, twice, for this nameserver.
const char* const kNameserver = "127.0.0.53";
const char* const kResolvConf = "nameserver 127.0.0.53\noptions timeout:30 attempts:2\n";
// A name that no hosts file holds, so the look-up goes to the nameserver.
const char* const kUrl = "http://api.vantrell.test/api/v1/client";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The network namespace: a loopback and, bound on it, the nameserver's socket, which this
// process holds and never answers from; `ip netns exec` gives the namespace's programs the
// resolv.conf naming it.
class SilentResolver {
 public:
  SilentResolver() : m_name("vantrell-lookup-" + std::to_string(getpid())) {}
  ~SilentResolver() {
    if (m_socket >= 0) close(m_socket);
    if (m_made) run("ip netns del " + m_name);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(confFolder(), ignored);
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Empty when the namespace stands; otherwise why it could not be made.
  std::string Make() {
    if (geteuid() != 0) return "network namespaces need root";
    run("ip netns del " + m_name);  // left by a run that was killed
    if (!run("ip netns add " + m_name)) return "`ip netns add` failed (iproute2, CAP_SYS_ADMIN)";
    m_made = true;
    if (!run("ip -n " + m_name + " link set lo up")) return "no loopback in the namespace";
    boost::system::error_code error;
    boost::filesystem::create_directories(confFolder(), error);
    std::ofstream(confFolder() / "resolv.conf") << kResolvConf;
    if (error || !boost::filesystem::exists(confFolder() / "resolv.conf")) {
      return "cannot write " + (confFolder() / "resolv.conf").string();
    }
    // A network namespace is a thread's own: a thread that enters it makes the socket there,
    // and the socket stays in it.
    std::string failure;
    std::thread inside([&] {
      const int ns = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        failure = "cannot enter the namespace";
      } else {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, kNameserver, &address.sin_addr);
        if (m_socket < 0 ||
            bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          failure = "cannot bind the nameserver's socket";
        }
      }
      if (ns >= 0) close(ns);
    });
    inside.join();
    return failure;
  }

  const std::string& Name() const { return m_name; }

  // Whether a query reached the nameserver within `timeout`: the look-up has begun.
  bool WaitForQuery(std::chrono::milliseconds timeout) const {
    pollfd waiting{m_socket, POLLIN, 0};
    return poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  boost::filesystem::path confFolder() const { return "/etc/netns/" + m_name; }

  const std::string m_name;
  bool m_made = false;
  int m_socket = -1;
};

// The probe program run inside the namespace, with its standard output read back.
class Probe {
 public:
  Probe(const SilentResolver& resolver, const std::string& mode) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      execlp("ip", "ip", "netns", "exec", resolver.Name().c_str(), VANTRELL_LOOKUP_PROBE_PATH,
             mode.c_str(), kUrl, static_cast<char*>(nullptr));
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
  double at_least;     // seconds the request took, as the probe measured
  double at_most;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LookupThatNeverAnswers : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string why = resolver.Make();
    if (!why.empty()) GTEST_SKIP() << "no network namespace with a silent nameserver: " << why;
  }
  SilentResolver resolver;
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
        Case{"StopInTheLookUp", "stop", true, "ended code=42", 0.0, 2.0},
        // The start-up request's deadline, 1.5 s here, counts the look-up too; it ends as a
        // time-out, as a lost network gives.
        Case{"DeadlineInTheLookUp", "deadline", false, "ended code=28", 1.5, 3.0},
        // Shutdown's abort after the grace, for another thread's transfer.
        Case{"AbortInTheLookUp", "abort", true, "ended code=42", 0.0, 2.0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
