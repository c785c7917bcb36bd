// Activity input against things that are not input: a screen-saver reset by a video player
// (`xset s reset`, XResetScreenSaver) must not count as mouse and keyboard use while the input
// watcher works; without a watcher the last-input fallback still reports it. And input that
// came while the process was stopped: its reading on waking places it in its own seconds.
#include "platforms/win32/ActivityInput.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "InputMoments.hpp"
#include "LogLines.hpp"
#include "ProcessTestSupport.hpp"
#include "QuietPlatform.hpp"
#include "XServerFixture.hpp"

namespace {

const char kSimulated[] = "Simulating missed input";

class ActivityInputFaultsTest : public TestX::XServerTest {
 protected:
  // Calls GetActivity until a call reports nothing (at most a few), as the tracking thread's
  // once-a-second calls settle.
  void Settle(ActivityInput& input) {
    for (int i = 0; i < 5; ++i) {
      bool mouse = false;
      bool keyboard = false;
      input.GetActivity(mouse, keyboard);
      if (!mouse && !keyboard) return;
    }
  }
  LogLines log;
};

TEST_F(ActivityInputFaultsTest, AScreenSaverResetIsNoInputWhileTheWatcherWorks) {
  for (const bool watching : {true, false}) {
    ActivityInput input;
    if (watching) input.BackendStartup();
    Settle(input);
    log.Clear();
    // The last-input tick has millisecond steps: the reset comes a little after the reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(server->Run({"xset", "s", "reset"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool mouse = false;
    bool keyboard = false;
    input.GetActivity(mouse, keyboard);
    if (watching) {
      EXPECT_FALSE(mouse) << "a film invented mouse use";
      EXPECT_FALSE(keyboard) << "a film invented keyboard use";
      EXPECT_EQ(log.Count(kSimulated), 0) << log.Text();
      input.BackendShutdown();
    } else {
      EXPECT_TRUE(mouse && keyboard) << "without a watcher the fallback reports it";
      EXPECT_EQ(log.Count(kSimulated), 1);
    }
  }
}

// A process of its own that holds the platform and reads its activity once a second through
// the platform interface, as the tracking thread does, reporting every reading on a pipe. After
// the readings listed it stops itself, as a stop signal or a paused machine would stop it at
// any moment; once continued it reads after `wakeDelayMs`.
class ReaderProcess {
 public:
  struct Reading {
    TestX::SteadyTime before;  // around the call
    TestX::SteadyTime after;
    bool mouse = false;
    bool keyboard = false;
    std::vector<TestX::AgedInput> seconds;
    TestX::SteadyTime At() const { return before + (after - before) / 2; }
  };

  ReaderProcess(const std::vector<int>& stopAfter, int readings, int wakeDelayMs) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return;
    std::cout.flush();
    m_pid = fork();
    if (m_pid == 0) {
      close(channel[0]);
      _exit(Body(channel[1], stopAfter, readings, wakeDelayMs));
    }
    close(channel[1]);
    m_out = channel[0];
  }
  ~ReaderProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  // The next reading, or nothing when none came within `timeout`.
  std::optional<Reading> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = m_pending.find('\n')) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{m_out, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[4096];
      const ssize_t n = read(m_out, buffer, sizeof buffer);
      if (n <= 0) return {};
      m_pending.append(buffer, static_cast<size_t>(n));
    }
    std::istringstream line(m_pending.substr(0, end));
    m_pending.erase(0, end + 1);
    Reading reading;
    long long before = 0;
    long long after = 0;
    size_t count = 0;
    line >> before >> after >> reading.mouse >> reading.keyboard >> count;
    reading.before = TestX::SteadyTime(std::chrono::nanoseconds(before));
    reading.after = TestX::SteadyTime(std::chrono::nanoseconds(after));
    for (size_t i = 0; i < count; ++i) {
      TestX::AgedInput second;
      line >> second.ageMs >> second.mouse >> second.keyboard;
      reading.seconds.push_back(second);
    }
    return reading;
  }

  // How the process is doing, for a reading that did not come: a pipe closed early means that
  // it ended, and how.
  std::string Status() {
    int status = 0;
    pid_t got = 0;
    // A pipe closes a moment before its writer can be waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((got = waitpid(m_pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (got == 0) return "the reader still runs";
    if (got != m_pid) return "the reader cannot be waited for";
    m_pid = -1;
    if (WIFEXITED(status)) return "the reader exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "the reader was ended by signal " + std::to_string(WTERMSIG(status));
    return "the reader ended";
  }

  // Waits until the process has stopped itself.
  bool WaitStopped() {
    int status = 0;
    return waitpid(m_pid, &status, WUNTRACED) == m_pid && WIFSTOPPED(status);
  }
  void Continue() { kill(m_pid, SIGCONT); }

 private:
  static int Body(int out, const std::vector<int>& stopAfter, int readings, int wakeDelayMs) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);  // the log records
    auto now = [] {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    };
    QuietPlatform platform;
    platform.BackendStartup();
    Vantrell::Platform& tracked = platform;
    for (int n = 0; n < readings; ++n) {
      const long long before = now();
      const Vantrell::Platform::ActivityReading reading = tracked.ReadActivity();
      const long long after = now();
      std::ostringstream line;
      line << before << ' ' << after << ' ' << reading.mouse << ' ' << reading.keyboard << ' '
           << reading.seconds.size();
      for (const auto& second : reading.seconds)
        line << ' ' << second.age_ms << ' ' << second.mouse << ' ' << second.keyboard;
      line << '\n';
      const std::string text = line.str();
      if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 3;
      if (std::find(stopAfter.begin(), stopAfter.end(), n) != stopAfter.end()) {
        raise(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(wakeDelayMs));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    platform.BackendShutdown();
    return 0;
  }

  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_pending;
};

class StoppedProcessTest : public TestX::XServerTest {
 protected:
  TestProcess::TempFolder folder;
  TestProcess::ScopedEnv config{"XDG_CONFIG_HOME", (folder.path / "config").c_str()};
  TestProcess::ScopedEnv data{"XDG_DATA_HOME", (folder.path / "data").c_str()};
};

// Keys and clicks over seven seconds while the process is stopped: the first reading on waking
// credits each to its own second, keyboard and mouse apart, none to the seconds between, and
// the readings after it have nothing. On waking the input thread and the reading race for the
// queued events; either may read them first, and the reading after a pause finds them read by
// the input thread already. Before, the waking reading counted it all as its own second, or
// nothing when the input thread had read it first.
TEST_F(StoppedProcessTest, InputWhileStoppedIsReadInTheSecondsItCameIn) {
  struct Case {
    const char* name;
    int wakeDelayMs;
  };
  for (const Case& c : {Case{"read at once on waking", 0},
                        Case{"read after the input thread", 500}}) {
    SCOPED_TRACE(c.name);
    ReaderProcess reader({0}, 3, c.wakeDelayMs);
    ASSERT_TRUE(reader.Next()) << "no first reading: " << reader.Status();
    ASSERT_TRUE(reader.WaitStopped());

    const TestX::SteadyTime start = std::chrono::steady_clock::now();
    const std::vector<TestX::InputMoment> moments =
        TestX::MakeInputs(*server, start, TestX::kInputOverSevenSeconds);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(8'000));
    reader.Continue();

    const std::optional<ReaderProcess::Reading> woken = reader.Next();
    ASSERT_TRUE(woken) << "no reading after waking: " << reader.Status();
    EXPECT_TRUE(woken->mouse);
    EXPECT_TRUE(woken->keyboard);
    EXPECT_TRUE(TestX::PlacedAtTheirMoments(woken->seconds, woken->At(), moments));

    const std::optional<ReaderProcess::Reading> quiet = reader.Next();
    ASSERT_TRUE(quiet) << reader.Status();
    EXPECT_FALSE(quiet->mouse || quiet->keyboard);
    EXPECT_EQ(TestX::Describe(quiet->seconds), TestX::Describe({}));
  }
}

}  // namespace
