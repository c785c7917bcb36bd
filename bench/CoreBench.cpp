// What one tracking run costs: a signed-in back end on the scripted platform tracks a project
// for a tracked hour on a time-compressed system clock (real sleeps, shortened), and the
// real CPU of the tracking thread and the wake-ups of every core thread are counted.
//   VANTRELL_BENCH_SPEEDUP (default 120) and VANTRELL_BENCH_MINUTES (default 60) tune a run.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Clock.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"

namespace {

using coretest::kClientSecret;
using coretest::kClientToken;

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

// The calling thread's CPU time so far, in user mode and in the kernel.
void ThreadCpu(int64_t& user_ns, int64_t& system_ns) {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  user_ns = int64_t(usage.ru_utime.tv_sec) * 1000000000 + int64_t(usage.ru_utime.tv_usec) * 1000;
  system_ns = int64_t(usage.ru_stime.tv_sec) * 1000000000 + int64_t(usage.ru_stime.tv_usec) * 1000;
}

// What a thread that only sleeps for `span` and wakes costs per wake-up on this machine:
// the floor under any once-a-second loop.
double BareWakeupMicroseconds(std::chrono::microseconds span, int rounds) {
  double result = 0;
  std::thread probe([&] {
    int64_t user0, system0, user1, system1;
    ThreadCpu(user0, system0);
    for (int i = 0; i < rounds; ++i) std::this_thread::sleep_for(span);
    ThreadCpu(user1, system1);
    result = double(user1 - user0 + system1 - system0) / 1000.0 / rounds;
  });
  probe.join();
  return result;
}

// The system clock with every span divided by `speedup`: time read from it runs `speedup`
// times faster than real time. Every return from a sleep or wait is counted per thread name,
// and each thread's own CPU time is sampled as it goes to sleep.
class CompressedClock : public Vantrell::Clock {
 public:
  struct Thread {
    uint64_t wakeups = 0;
    int64_t user_ns = 0;    // all CPU of the thread so far, in user mode
    int64_t system_ns = 0;  // ... and in the kernel
    int64_t work_ns = 0;    // CPU spent between waking and going to sleep again
    int64_t last_wake_ns = -1;
  };

  explicit CompressedClock(double speedup)
      : m_speedup(speedup),
        m_start(boost::posix_time::microsec_clock::universal_time()),
        m_real_start(std::chrono::steady_clock::now()) {}

  boost::posix_time::ptime Now() override {
    const auto real = std::chrono::steady_clock::now() - m_real_start;
    const double micros = std::chrono::duration<double, std::micro>(real).count() * m_speedup;
    return m_start + boost::posix_time::microseconds(static_cast<int64_t>(micros));
  }
  boost::posix_time::time_duration Steady() override { return Now() - m_start; }
  boost::posix_time::time_duration Boot() override { return Steady(); }
  void SleepFor(const boost::posix_time::time_duration& span) override {
    boost::this_thread::interruption_point();
    sample();
    boost::this_thread::sleep_for(real(span));
    woke();
  }
  void Wait(Lock& lock, boost::condition_variable& cond) override {
    sample();
    cond.wait(lock);
    woke();
  }
  bool WaitFor(Lock& lock, boost::condition_variable& cond,
               const boost::posix_time::time_duration& span) override {
    boost::this_thread::interruption_point();
    sample();
    const bool notified = cond.wait_for(lock, real(span)) == boost::cv_status::no_timeout;
    woke();
    return notified;
  }
  void NotifyAll(boost::condition_variable& cond) override { cond.notify_all(); }
  void Interrupt(boost::thread& thread) override { thread.interrupt(); }
  std::shared_ptr<Vantrell::ClockTicket> NewThreadTicket() override { return nullptr; }

  std::map<std::string, Thread> Threads() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threads;
  }

 private:
  boost::chrono::microseconds real(const boost::posix_time::time_duration& span) const {
    const double micros = span.is_negative() ? 0.0 : double(span.total_microseconds()) / m_speedup;
    return boost::chrono::microseconds(static_cast<int64_t>(micros));
  }
  static std::string name() {
    const std::string* name = Log::thread_name.get();
    return name != nullptr ? *name : "other";
  }
  static int64_t PreciseCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  void sample() {
    int64_t user = 0, system = 0;
    ThreadCpu(user, system);
    const int64_t cpu = PreciseCpu();
    std::lock_guard<std::mutex> guard(m_lock);
    Thread& thread = m_threads[name()];
    thread.user_ns = std::max(thread.user_ns, user);
    thread.system_ns = std::max(thread.system_ns, system);
    if (thread.last_wake_ns >= 0) thread.work_ns += cpu - thread.last_wake_ns;
  }
  void woke() {
    const int64_t cpu = PreciseCpu();
    std::lock_guard<std::mutex> guard(m_lock);
    Thread& thread = m_threads[name()];
    ++thread.wakeups;
    thread.last_wake_ns = cpu;
  }

  const double m_speedup;
  const boost::posix_time::ptime m_start;
  const std::chrono::steady_clock::time_point m_real_start;
  std::mutex m_lock;
  std::map<std::string, Thread> m_threads;
};

void TrackedRun(benchmark::State& state) {
  const double speedup = EnvNumber("VANTRELL_BENCH_SPEEDUP", 120);
  const double minutes = EnvNumber("VANTRELL_BENCH_MINUTES", 60);
  const char* level = std::getenv("VANTRELL_BENCH_LOG");
  if (level != nullptr && std::string(level) == "info") Log::SetLevel(Log::Info);

  const boost::filesystem::path folder =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vantrell-bench-%%%%-%%%%");
  boost::filesystem::create_directories(folder);
  Testing::FakeApiServer::Account account;
  account.api_token = "benchtoken1";
  Testing::FakeApiServer server(kClientToken, kClientSecret, account);
  coretest::WriteInstallation(folder, server.BaseUrl());
  {
    boost::property_tree::ptree local;
    local.put("account.api_token", account.api_token);
    coretest::SetLocalSettings(local);
  }

  auto clock = std::make_shared<CompressedClock>(speedup);
  Vantrell::Clock::Set(clock);
  auto platform = std::make_shared<Testing::FakePlatform>(folder);
  ImageHandling::ScreenInfo screen;
  screen.width = 64;
  screen.height = 40;
  platform->SetScreens({screen});
  platform->SetActivityScript([](bool& mouse, bool& keyboard) {
    mouse = true;
    keyboard = false;
  });

  for (auto _ : state) {
    Vantrell::Backend::Startup(platform);
    // Signed in with the stored token: wait for the project list, then track its first project.
    platform->RunUntil(
        [&] { return platform->Count(Testing::FakePlatform::Event::ProjectListUpdated) > 0; });
    Vantrell::Backend::Instance().StartTracking(1);
    const auto real = std::chrono::duration<double>(minutes * 60.0 / speedup);
    const auto until = std::chrono::steady_clock::now() + real;
    while (std::chrono::steady_clock::now() < until) {
      platform->RunPosted();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Vantrell::Backend::Shutdown();
  }

  const auto threads = clock->Threads();
  const double tracked_seconds = minutes * 60.0;
  const auto tracking = threads.count("tracking") ? threads.at("tracking") : CompressedClock::Thread();
  uint64_t all_wakeups = 0;
  for (const auto& entry : threads) {
    if (entry.first != "other" && entry.first != "main") all_wakeups += entry.second.wakeups;
  }
  const double per_minute = 60.0 / tracked_seconds;
  const double user_ms = double(tracking.user_ns) / 1e6;
  const double total_ms = double(tracking.user_ns + tracking.system_ns) / 1e6;
  const double floor_us =
      BareWakeupMicroseconds(std::chrono::microseconds(static_cast<int64_t>(1e6 / speedup)), 300);
  const double work_ms = double(tracking.work_ns) / 1e6;
  const double passes = double(tracking.wakeups);
  state.counters["tracking_cpu_ms_per_tracked_minute"] = total_ms * per_minute;
  state.counters["tracking_pass_work_ms_per_tracked_minute"] = work_ms * per_minute;
  state.counters["tracking_user_cpu_ms_per_tracked_minute"] = user_ms * per_minute;
  state.counters["tracking_cpu_ms_per_tracked_hour"] = total_ms * per_minute * 60;
  state.counters["tracking_wakeups_per_s"] = double(tracking.wakeups) / tracked_seconds;
  state.counters["core_wakeups_per_s"] = double(all_wakeups) / tracked_seconds;
  state.counters["bare_wakeup_us"] = floor_us;
  std::fprintf(stderr,
               "tracked %.0f s at %.0fx\n"
               "  tracking thread CPU: %.3f ms per tracked minute (%.3f user, %.3f kernel), "
               "%.1f ms per tracked hour\n"
               "  of that, the passes' own work (waking to sleeping again): %.3f ms per tracked "
               "minute, %.1f us per pass\n"
               "  a bare sleep-and-wake on this machine costs %.1f us, %.3f ms per minute at 1/s\n"
               "  wake-ups per tracked second: tracking %.3f, all core threads %.3f\n",
               tracked_seconds, speedup, total_ms * per_minute, user_ms * per_minute,
               (total_ms - user_ms) * per_minute, total_ms * per_minute * 60, work_ms * per_minute,
               passes > 0 ? work_ms * 1000 / passes : 0.0, floor_us,
               floor_us * 60 / 1000, double(tracking.wakeups) / tracked_seconds,
               double(all_wakeups) / tracked_seconds);
  for (const auto& entry : threads) {
    std::fprintf(stderr, "  %-34s wake-ups %6llu (%.3f/s)  cpu %.2f ms\n", entry.first.c_str(),
                 static_cast<unsigned long long>(entry.second.wakeups),
                 double(entry.second.wakeups) / tracked_seconds,
                 double(entry.second.user_ns + entry.second.system_ns) / 1e6);
  }

  Vantrell::Clock::Set(nullptr);
  boost::system::error_code ignored;
  boost::filesystem::remove_all(folder, ignored);
}

}  // namespace

BENCHMARK(TrackedRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
