// How late the tracking passes come while another process fills the disk: a signed-in back
// end tracks on a time-compressed clock (its running record saved every half minute, a record
// queued every minute of compressed time), first on a quiet disk, then while a forked writer
// writes and fsyncs in a loop on the filesystem of the spool. The passes must not wait on it.
//   VANTRELL_BENCH_SECONDS (real seconds per phase, default 20), VANTRELL_BENCH_SPEEDUP
//   (default 30), VANTRELL_BENCH_BLOCK_MB (what the writer writes per fsync, default 8) and
//   VANTRELL_BENCH_DIR (the folder of the spool and the writer's file, default the temporary
//   folder) tune a run.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "bench/CompressedClock.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"

namespace {

namespace fs = boost::filesystem;
using Steady = std::chrono::steady_clock;

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

// What the forked writer did, in memory shared with it.
struct WriterStats {
  std::atomic<int> stop{0};
  std::atomic<uint64_t> fsyncs{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int64_t> worst_fsync_us{0};
};

// Writes `block_mb` MiB to `path` and fsyncs, again and again, starting over every 256 MiB,
// until told to stop. Only system calls: it runs in the child of a threaded process.
[[noreturn]] void WriteAndSync(const std::string& path, int block_mb, WriterStats& stats) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) ::_exit(1);
  static char block[1 << 20];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>(i * 131);
  off_t written = 0;
  while (stats.stop.load() == 0) {
    for (int i = 0; i < block_mb; ++i) {
      if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) ::_exit(1);
    }
    const auto before = Steady::now();
    ::fsync(fd);
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - before).count();
    if (us > stats.worst_fsync_us.load()) stats.worst_fsync_us.store(us);
    ++stats.fsyncs;
    stats.bytes += sizeof block * block_mb;
    written += static_cast<off_t>(sizeof block) * block_mb;
    if (written >= (off_t(256) << 20)) {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) ::_exit(1);
      written = 0;
    }
  }
  ::close(fd);
  ::_exit(0);
}

// The compressed clock that also notes when the tracking thread wakes from its sleep and
// when it goes to sleep again: a pass's own time, and its lateness, whatever the CPU noise.
class PassClock : public benchsupport::CompressedClock {
 public:
  using CompressedClock::CompressedClock;
  void SleepFor(const boost::posix_time::time_duration& span) override {
    const std::string* name = Log::thread_name.get();
    const bool tracking = name != nullptr && *name == "tracking";
    if (tracking) note(m_asleep);
    CompressedClock::SleepFor(span);
    if (tracking) note(m_awake);
  }
  // Per pass in [from, to): its time from waking to sleeping again, and how much longer than
  // the sleep asked for it was from one sleep to the next, in milliseconds, each sorted.
  void Passes(Steady::time_point from, Steady::time_point to, std::chrono::duration<double> sleep,
              std::vector<double>& work, std::vector<double>& late) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < m_awake.size() && i + 1 < m_asleep.size(); ++i) {
      if (m_awake[i] < from || m_asleep[i + 1] >= to) continue;
      const std::chrono::duration<double, std::milli> busy = m_asleep[i + 1] - m_awake[i];
      const std::chrono::duration<double, std::milli> cycle = m_asleep[i + 1] - m_asleep[i];
      work.push_back(busy.count());
      late.push_back(std::max(0.0, cycle.count() - sleep.count() * 1000.0));
    }
    std::sort(work.begin(), work.end());
    std::sort(late.begin(), late.end());
  }

 private:
  void note(std::vector<Steady::time_point>& moments) {
    const auto now = Steady::now();
    std::lock_guard<std::mutex> guard(m_lock);
    moments.push_back(now);
  }
  std::mutex m_lock;
  std::vector<Steady::time_point> m_asleep, m_awake;
};

void Report(const char* phase, const std::vector<double>& work, const std::vector<double>& late) {
  if (work.empty()) {
    std::printf("%-24s no passes\n", phase);
    return;
  }
  const auto at = [](const std::vector<double>& v, double q) {
    return v[static_cast<size_t>(q * double(v.size() - 1))];
  };
  std::printf("%-24s passes %5zu  pass time: median %6.3f p99 %6.3f worst %7.2f ms   "
              "lateness: median %6.2f p99 %6.2f worst %7.2f ms\n",
              phase, work.size(), at(work, 0.5), at(work, 0.99), work.back(), at(late, 0.5),
              at(late, 0.99), late.back());
}

}  // namespace

int main() {
  const double seconds = EnvNumber("VANTRELL_BENCH_SECONDS", 20);
  const double speedup = EnvNumber("VANTRELL_BENCH_SPEEDUP", 30);
  const int block_mb = std::max(1, static_cast<int>(EnvNumber("VANTRELL_BENCH_BLOCK_MB", 8)));
  const char* dir = std::getenv("VANTRELL_BENCH_DIR");
  const fs::path base = dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::temp_directory_path();
  const fs::path folder = base / fs::unique_path("vantrell-disk-bench-%%%%-%%%%");
  fs::create_directories(folder);
  Log::SetLevel(Log::Info);

  Testing::FakeApiServer::Account account;
  account.api_token = "benchtoken1";
  Testing::FakeApiServer server(coretest::kClientToken, coretest::kClientSecret, account);
  coretest::WriteInstallation(folder, server.BaseUrl());
  {
    boost::property_tree::ptree local;
    local.put("account.api_token", account.api_token);
    local.put("activity.report_frequency", 1);
    coretest::SetLocalSettings(local);
  }
  auto clock = std::make_shared<PassClock>(speedup);
  Vantrell::Clock::Set(clock);
  auto platform = std::make_shared<Testing::FakePlatform>(folder / "app");
  ImageHandling::ScreenInfo screen;
  screen.width = 64;
  screen.height = 40;
  platform->SetScreens({screen});
  platform->SetActivityScript([](bool& mouse, bool& keyboard) {
    mouse = true;
    keyboard = false;
  });

  auto* stats = static_cast<WriterStats*>(::mmap(nullptr, sizeof(WriterStats),
                                                 PROT_READ | PROT_WRITE,
                                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (stats == MAP_FAILED) return 1;
  new (stats) WriterStats();

  Vantrell::Backend::Startup(platform);
  platform->RunUntil(
      [&] { return platform->Count(Testing::FakePlatform::Event::ProjectListUpdated) > 0; });
  Vantrell::Backend::Instance().StartTracking(1);
  const auto phase = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(seconds));
  auto run = [&](Steady::time_point until) {
    while (Steady::now() < until) {
      platform->RunPosted();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  const auto quiet_from = Steady::now();
  run(quiet_from + phase);
  const auto busy_from = Steady::now();
  const pid_t writer = ::fork();
  if (writer == 0) WriteAndSync((folder / "filler").string(), block_mb, *stats);
  run(busy_from + phase);
  stats->stop = 1;
  int status = 0;
  ::waitpid(writer, &status, 0);
  const auto busy_to = Steady::now();
  Vantrell::Backend::Shutdown();

  const std::chrono::duration<double> expected(1.0 / speedup);
  std::printf("tracking at %.0fx (a pass every %.1f ms, the running record saved every %.0f ms, "
              "a record queued every %.0f ms), %.0f s per phase, spool in %s\n",
              speedup, expected.count() * 1000, 30000 / speedup, 60000 / speedup, seconds,
              base.string().c_str());
  std::vector<double> work, late;
  clock->Passes(quiet_from, busy_from, expected, work, late);
  Report("quiet disk", work, late);
  work.clear();
  late.clear();
  clock->Passes(busy_from, busy_to, expected, work, late);
  Report("disk filled with fsyncs", work, late);
  std::printf("the writer: %llu fsyncs of %d MiB each (%.0f MiB), worst fsync %.1f ms\n",
              static_cast<unsigned long long>(stats->fsyncs.load()), block_mb,
              double(stats->bytes.load()) / (1 << 20), double(stats->worst_fsync_us.load()) / 1000);

  Vantrell::Clock::Set(nullptr);
  boost::system::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
