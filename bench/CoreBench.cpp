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
#include "bench/CompressedClock.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"

namespace {

using benchsupport::CompressedClock;
using benchsupport::ThreadCpu;
using coretest::kClientSecret;
using coretest::kClientToken;

// Reads a variable as a number: unset or empty gives the fallback, and text that atof cannot parse
// gives 0.
double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

// What a thread that only sleeps for `span` and wakes costs per wake-up on this machine:
// the floor under any once-a-second loop.
double BareWakeupMicroseconds(std::chrono::microseconds span, int rounds) {
  double result = 0;
  // The probe runs on a thread of its own, so ThreadCpu counts only its sleeps and wake-ups; the
  // caller reads result only after the join.
  std::thread probe([&] {
    int64_t user0, system0, user1, system1;
    ThreadCpu(user0, system0);
    for (int i = 0; i < rounds; ++i) std::this_thread::sleep_for(span);
    ThreadCpu(user1, system1);
    // User plus kernel time, divided by 1000 and by the number of rounds, gives the cost of one
    // wake-up.
    result = double(user1 - user0 + system1 - system0) / 1000.0 / rounds;
  });
  probe.join();
  return result;
}

void TrackedRun(benchmark::State& state) {
  const double speedup = EnvNumber("VANTRELL_BENCH_SPEEDUP", 120);
  const double minutes = EnvNumber("VANTRELL_BENCH_MINUTES", 60);
  const char* level = std::getenv("VANTRELL_BENCH_LOG");
  // Only the value "info" changes the log level; any other value leaves it as it was.
  if (level != nullptr && std::string(level) == "info") Log::SetLevel(Log::Info);

  const boost::filesystem::path folder =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vantrell-bench-%%%%-%%%%");
  boost::filesystem::create_directories(folder);
  Testing::FakeApiServer::Account account;
  account.api_token = "benchtoken1";
  Testing::FakeApiServer server(kClientToken, kClientSecret, account);
  // The installation points at the fake server, and the stored token is the account's, so the back
  // end starts signed in.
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
  // Each call of the script reports mouse activity and no keyboard.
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
    // Real length of the run: 60 minutes at 120x is 3600 / 120 = 30 real seconds.
    const auto real = std::chrono::duration<double>(minutes * 60.0 / speedup);
    const auto until = std::chrono::steady_clock::now() + real;
    // Tasks posted to the platform run on this thread in 50 ms steps until the real span has
    // passed.
    while (std::chrono::steady_clock::now() < until) {
      platform->RunPosted();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Vantrell::Backend::Shutdown();
  }

  // Read after Shutdown, so the figures cover the whole run.
  const auto threads = clock->Threads();
  const double tracked_seconds = minutes * 60.0;
  // When no thread named "tracking" was recorded, a default Thread gives zero for every figure.
  const auto tracking = threads.count("tracking") ? threads.at("tracking") : CompressedClock::Thread();
  uint64_t all_wakeups = 0;
  for (const auto& entry : threads) {
    // Threads named "other" and "main" are left out of the core wake-up total.
    if (entry.first != "other" && entry.first != "main") all_wakeups += entry.second.wakeups;
  }
  // Turns run totals into per-tracked-minute figures: for 3600 tracked seconds this is 1/60.
  const double per_minute = 60.0 / tracked_seconds;
  const double user_ms = double(tracking.user_ns) / 1e6;
  const double total_ms = double(tracking.user_ns + tracking.system_ns) / 1e6;
  // The probe sleeps one tracked second in real time: 1e6 / 120 ≈ 8333 us, for 300 rounds.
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
  // Per-pass work is guarded against zero passes; the bare-wake line scales floor_us to 60
  // wake-ups a minute, e.g. 50 us gives 3 ms.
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
  // Lists every recorded thread, "other" and "main" included, with wake-ups per tracked second.
  for (const auto& entry : threads) {
    std::fprintf(stderr, "  %-34s wake-ups %6llu (%.3f/s)  cpu %.2f ms\n", entry.first.c_str(),
                 static_cast<unsigned long long>(entry.second.wakeups),
                 double(entry.second.wakeups) / tracked_seconds,
                 double(entry.second.user_ns + entry.second.system_ns) / 1e6);
  }

  Vantrell::Clock::Set(nullptr);
  // The error_code overload keeps a failed removal from throwing.
  boost::system::error_code ignored;
  boost::filesystem::remove_all(folder, ignored);
}

}  // namespace

// One iteration, timed in real time, so the reported time is the wall-clock length of the run.
BENCHMARK(TrackedRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
