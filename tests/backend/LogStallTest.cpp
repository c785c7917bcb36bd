// A disk that holds the log's writes, as a frozen file system or a stalled network home does:
// the threads that log go on, standard output gets every record at once, the file gets them in
// order once the disk answers, what did not fit the writer's queue is counted there, and the
// end of the process does not wait for the disk.
#include "tests/backend/LogTestSupport.hpp"  // first: it includes <regex>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "backend/Log.hpp"
#include "tests/host/ProcessTestSupport.hpp"

#if defined(__SANITIZE_THREAD__)
// The log tests' child processes start log writers of their own after the parent's has run,
// which ThreadSanitizer allows only when told to.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

// A child process below ends with its log writer still held by the disk, as the end of a
// process lets such a writer go: what that thread holds is no leak.
bool writer_left_held = false;
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() { return writer_left_held ? 1 : 0; }
#endif

namespace {

namespace fs = boost::filesystem;
using logtest::Lines;
using logtest::ReadFile;

// The disk of these tests: while held, the writer waits at its next write to the log file.
struct Disk {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  int writesWaiting = 0;
};
// Never destroyed: a writer still held at a child process's end waits on it.
Disk& disk = *new Disk;

void WaitWhileHeld() {
  std::unique_lock<std::mutex> lock(disk.lock);
  ++disk.writesWaiting;
  disk.changed.notify_all();
  disk.changed.wait(lock, [] { return !disk.held; });
  --disk.writesWaiting;
}

void HoldDisk() {
  std::lock_guard<std::mutex> lock(disk.lock);
  disk.held = true;
}

void ReleaseDisk() {
  std::lock_guard<std::mutex> lock(disk.lock);
  disk.held = false;
  disk.changed.notify_all();
}

// Whether the writer has come to the held disk within `limit`.
bool WriterWaitsAtTheDisk(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(disk.lock);
  return disk.changed.wait_for(lock, limit, [] { return disk.writesWaiting > 0; });
}

void Write(const std::string& text) { Log::Log(logtest::Record(Log::Info, "t.cpp", 1, text)); }

// Runs `body` on a thread of its own, as the tracking thread logs; whether it ended within
// `limit` (a logging call that waits for the disk never does while the disk is held).
bool EndsWhileTheDiskIsHeld(const std::function<void()>& body, std::thread& thread,
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  thread = std::thread([body, done] {
    Log::SetupThread("tracking");
    body();
    done->set_value();
  });
  return ended.wait_for(limit) == std::future_status::ready;
}

// The texts of the records of `text` written by t.cpp, and the Error records' texts marked.
std::vector<std::string> Texts(const std::string& text) {
  static const std::regex record(R"(\S+ \S+ \[([A-Z]+)\] \[[^\]]+\] ([^ :]*):\d+ *(.*))");
  std::vector<std::string> texts;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, record)) continue;
    if (m[2] == "t.cpp") texts.push_back(m[3]);
    if (m[1] == "ERROR") texts.push_back("ERROR " + m[3].str());
  }
  return texts;
}

class LogStallTest : public testing::Test {
 protected:
  void SetUp() override {
    logtest::ResetLogState();
    Log::SetWriteHold(&WaitWhileHeld);
    logtest::CaptureStdout([&] { Log::Initialize(folder.path); });
  }
  void TearDown() override {
    ReleaseDisk();
    if (logging.joinable()) logging.join();
    Log::SetWriteHold(nullptr);
    logtest::ResetLogState();
  }

  fs::path LogFile() const { return folder.path / "logs" / "vantrell.log"; }

  const logtest::TempFolder folder;
  std::thread logging;
};

TEST_F(LogStallTest, ThreadsThatLogGoOnWhileTheDiskHoldsAndTheFileGetsTheirRecordsInOrder) {
  const int kPasses = 40;
  HoldDisk();
  testing::internal::CaptureStdout();
  const bool ended = EndsWhileTheDiskIsHeld(
      [] {
        for (int pass = 0; pass < kPasses; ++pass) Write("pass " + std::to_string(pass));
      },
      logging);
  const bool writerHeld = WriterWaitsAtTheDisk(std::chrono::seconds(30));
  ReleaseDisk();
  logging.join();
  logtest::Drain();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(writerHeld) << "the writer never came to the disk";
  EXPECT_TRUE(ended) << "a thread that logs waited for the disk";

  std::vector<std::string> expected;
  for (int pass = 0; pass < kPasses; ++pass) expected.push_back("pass " + std::to_string(pass));
  EXPECT_EQ(Texts(out), expected);
  EXPECT_EQ(Texts(ReadFile(LogFile())), expected);
}

TEST_F(LogStallTest, RecordsBeyondTheQueueReachStandardOutputAndTheFileCountsThem) {
  // Each record is about a kilobyte: the queue holds some hundreds of them.
  const std::string filler(1000, '.');
  const int kRecords = static_cast<int>(Log::MaxPendingBytes / filler.size()) + 100;
  HoldDisk();
  testing::internal::CaptureStdout();
  const bool ended = EndsWhileTheDiskIsHeld(
      [&] {
        for (int i = 0; i < kRecords; ++i) Write("record " + std::to_string(i) + " " + filler);
      },
      logging);
  ReleaseDisk();
  logging.join();
  logtest::Drain();
  Write("after the stall");
  logtest::Drain();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << "a thread that logs waited for the disk";

  // Standard output: every record, and once the word that the file is behind.
  const std::vector<std::string> shown = Texts(out);
  int onStandardOutput = 0;
  int behind = 0;
  for (const std::string& text : shown) {
    if (text.rfind("record ", 0) == 0) ++onStandardOutput;
    if (text.find("The log file does not take records fast enough") != std::string::npos) ++behind;
  }
  EXPECT_EQ(onStandardOutput, kRecords);
  EXPECT_EQ(behind, 1);

  // The file: the first records in order, one Error record with the count of the others, then
  // the next record.
  const std::vector<std::string> inFile = Texts(ReadFile(LogFile()));
  int kept = 0;
  while (kept < static_cast<int>(inFile.size()) &&
         inFile[kept] == "record " + std::to_string(kept) + " " + filler) {
    ++kept;
  }
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, kRecords) << "nothing was left out: the queue is not bounded";
  const std::string gap = "ERROR The log file can be written again; " +
                          std::to_string(kRecords - kept) +
                          " records went to standard output only while it could not be";
  EXPECT_EQ(std::vector<std::string>(inFile.begin() + kept, inFile.end()),
            (std::vector<std::string>{gap, "after the stall"}));
}

// The end of a process whose disk never answers: a bounded wait for the records, then the
// process ends; what had not reached the file is lost to it, standard output had it. The
// running marker's removal waits no longer than its own bound either.
TEST_F(LogStallTest, AProcessEndsInBoundedTimeWhileTheDiskHoldsItsWrites) {
  TestProcess::Options options;
  options.timeout = std::chrono::seconds(30);
  const fs::path app = folder.path / "child";
  const TestProcess::Result result = TestProcess::Run(
      [&](int) {
        Log::Initialize(app);
        HoldDisk();
        Write("held by the disk");
        const bool drained = Log::Drain(std::chrono::milliseconds(100));
        Log::Shutdown();
        Write(drained ? "drained" : "not drained");
        writer_left_held = true;
        std::exit(0);  // the exit handlers give the writer its bounded time
        return 0;
      },
      options);
  EXPECT_FALSE(result.timedOut) << "the process waited for the disk";
  EXPECT_EQ(result.code, 0) << result.output;
  const std::vector<std::string> shown = Texts(result.output);
  EXPECT_EQ(shown, (std::vector<std::string>{"held by the disk", "not drained"}));
  // The disk never took them: the file ends with the banner.
  EXPECT_EQ(Texts(ReadFile(app / "logs" / "vantrell.log")), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(app / "vantrell.pid"));
}

TEST_F(LogStallTest, TheRunningMarkerIsRemovedBehindTheLastRecordsOnceTheDiskAnswers) {
  HoldDisk();
  testing::internal::CaptureStdout();
  const bool ended = EndsWhileTheDiskIsHeld(
      [] {
        Write("last record");
        Log::Shutdown();  // waits its bounded time, then leaves the removal to the writer
      },
      logging);
  const bool writerHeld = WriterWaitsAtTheDisk(std::chrono::seconds(30));
  const bool markerStayed = fs::exists(folder.path / "vantrell.pid");
  ReleaseDisk();
  logging.join();
  ASSERT_TRUE(writerHeld);
  EXPECT_TRUE(ended) << "the end waited for the disk";
  EXPECT_TRUE(markerStayed) << "removed before the last record reached the file";
  logtest::Drain();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(folder.path / "vantrell.pid"));
  EXPECT_EQ(Texts(ReadFile(LogFile())), std::vector<std::string>{"last record"});
}

}  // namespace
