// The upload spool on disk: the cost of one spooled item (added, then deleted once settled),
// of keeping a run's record in the spool while it is counted, opening and loading 10,000
// waiting items at start-up, and the growth of resident memory while 10,000 items wait. The
// folder is a fresh one under VANTRELL_BENCH_DIR when set, else under the temporary folder;
// it should be on the disk the application folder lives on.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Spool.hpp"

namespace {

namespace fs = boost::filesystem;
using Vantrell::Spool;

constexpr int kWaiting = 10000;
constexpr size_t kJpegBytes = 150 * 1024;  // a 1280-wide desktop at quality 90

class Folder {
 public:
  Folder() {
    const char* base = std::getenv("VANTRELL_BENCH_DIR");
    path = (base && *base ? fs::path(base) : fs::temp_directory_path()) /
           fs::unique_path("vantrell-spool-bench-%%%%-%%%%");
    fs::create_directories(path);
  }
  ~Folder() {
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

Spool::ActivityRow Activity(int n) {
  Spool::ActivityRow row;
  row.project_id = 42;
  row.start = boost::posix_time::time_from_string("2013-05-06 09:30:00") +
              boost::posix_time::minutes(10 * n);
  row.reading.tracked = 600;
  row.reading.mouse = 300;
  row.reading.keyboard = 200;
  row.reading.overall = 400;
  row.account = 7;
  return row;
}

std::string ScreenName(int n) { return "2013-05-06T093007-0x0-" + std::to_string(n) + ".jpg"; }

void WriteJpeg(const fs::path& path) {
  std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << std::string(kJpegBytes, '\xd8');
}

Spool::ScreenRow Screen(const std::string& name) {
  Spool::ScreenRow row;
  row.project_id = 42;
  row.time_slot = boost::posix_time::time_from_string("2013-05-06 09:30:00");
  row.recorded_at = boost::posix_time::time_from_string("2013-05-06 09:30:07");
  row.screen = {0, 1280, 1024, 0, 0};
  row.filename = name;
  row.account = 7;
  return row;
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Fills a spool with half activity records and half screenshot rows in one transaction: the
// set-up of the start-up benchmarks, not what they measure.
void FillWaiting(const fs::path& folder) {
  { Spool spool(folder); }
  sqlite3* db = nullptr;
  sqlite3_open((folder / Spool::FileName).c_str(), &db);
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kWaiting / 2) +
      ")"
      " INSERT INTO activity (project_id, start, tracked, mouse, keyboard, overall, account)"
      " SELECT 42, 1367832600 + 600 * i, 600, 300, 200, 400, 7 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kWaiting / 2) +
      ")"
      " INSERT INTO screen (project_id, time_slot, recorded_at, display, width, height, x, y,"
      " filename, file_size, account) SELECT 42, 1367832600 + 600 * i, 1367832607 + 600 * i,"
      " 0, 1280, 1024, 0, 0, '2013-05-06T093007-0x0-' || i || '.jpg', 1000, 7 FROM n;"
      "COMMIT;";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// One activity record through its life in the spool: queued, then settled by the upload.
void BM_ActivityAddRemove(benchmark::State& state) {
  Folder folder;
  Spool spool(folder.path);
  int n = 0;
  for (auto _ : state) {
    Spool::ActivityRow row = Activity(n++);
    benchmark::DoNotOptimize(spool.AddActivity(row));
    spool.RemoveActivity(row.id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActivityAddRemove)->Unit(benchmark::kMicrosecond);

// One screenshot: its freshly written JPEG flushed, its row added, then deleted. Writing the
// file is the capture's work and stays out of the time.
void BM_ScreenAddRemove(benchmark::State& state) {
  Folder folder;
  Spool spool(folder.path);
  const std::string name = ScreenName(0);
  for (auto _ : state) {
    state.PauseTiming();
    WriteJpeg(folder.path / name);
    state.ResumeTiming();
    Spool::ScreenRow row = Screen(name);
    benchmark::DoNotOptimize(spool.AddScreen(row));
    spool.RemoveScreen(row.id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenAddRemove)->Unit(benchmark::kMicrosecond);

// The tracking thread's periodic write of the record it is counting (every 30 s: twice a
// minute of tracking), one fsync each.
void BM_RunningRecordSave(benchmark::State& state) {
  Folder folder;
  Spool spool(folder.path);
  Spool::ActivityRow row = Activity(0);
  row.reading.tracked = 0;
  for (auto _ : state) {
    ++row.reading.tracked;
    benchmark::DoNotOptimize(spool.SaveRunning(row));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunningRecordSave)->Unit(benchmark::kMicrosecond);

// A slot's end: the record is written with its slot's time as the held record, then queued
// (its running row replaced by an activity row in one transaction) and settled by the upload.
void BM_RunningRecordCloseAndQueue(benchmark::State& state) {
  Folder folder;
  Spool spool(folder.path);
  int n = 0;
  for (auto _ : state) {
    Spool::ActivityRow row = Activity(n++);
    spool.SaveRunning(row);
    const int64_t running = row.id;
    row.id = 0;
    benchmark::DoNotOptimize(spool.AddActivityReplacingRunning(row, running));
    spool.RemoveActivity(row.id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunningRecordCloseAndQueue)->Unit(benchmark::kMicrosecond);

// Start-up with 10,000 items waiting: open (with its integrity check) and load both kinds.
void BM_OpenAndLoadWaiting(benchmark::State& state) {
  Folder folder;
  FillWaiting(folder.path);
  size_t loaded = 0;
  for (auto _ : state) {
    Spool spool(folder.path);
    loaded = spool.LoadActivities().size() + spool.LoadScreens().size();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["items"] = static_cast<double>(loaded);
}
BENCHMARK(BM_OpenAndLoadWaiting)->Unit(benchmark::kMillisecond);

// Loading alone, on a spool already open.
void BM_LoadWaiting(benchmark::State& state) {
  Folder folder;
  FillWaiting(folder.path);
  Spool spool(folder.path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(spool.LoadActivities().size() + spool.LoadScreens().size());
  }
}
BENCHMARK(BM_LoadWaiting)->Unit(benchmark::kMillisecond);

// Resident memory while 10,000 items wait, each added through the spool as the threads add
// them (a file per screenshot): the spool alone, and with the rows loaded back as the queues
// hold them at start-up. One iteration; the figures are the counters, not the time.
void BM_ResidentGrowthWhileWaiting(benchmark::State& state) {
  for (auto _ : state) {
    Folder folder;
    const long before = ResidentKiB();
    Spool spool(folder.path);
    for (int n = 0; n < kWaiting; ++n) {
      if (n % 2 == 0) {
        Spool::ActivityRow row = Activity(n);
        spool.AddActivity(row);
      } else {
        std::ofstream(folder.path / ScreenName(n)).put('\xd8');
        Spool::ScreenRow row = Screen(ScreenName(n));
        spool.AddScreen(row);
      }
    }
    const long waiting = ResidentKiB();
    const auto activities = spool.LoadActivities();
    const auto screens = spool.LoadScreens();
    const long loaded = ResidentKiB();
    state.counters["items"] = static_cast<double>(activities.size() + screens.size());
    state.counters["rss_growth_spool_KiB"] = static_cast<double>(waiting - before);
    state.counters["rss_growth_with_rows_KiB"] = static_cast<double>(loaded - before);
  }
}
BENCHMARK(BM_ResidentGrowthWhileWaiting)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  Log::SetLevel(Log::Error);  // the spool's Info record per open would fill the output
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
