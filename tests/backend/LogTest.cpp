// Log records: the line format byte for byte, the thread field, the level filter, the exception
// line, the terminate handler, and many threads writing and rotating at once.
#include "tests/backend/LogTestSupport.hpp"  // first: it includes <regex>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/barrier.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "backend/Log.hpp"

namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using logtest::Record;

// Every record line has this shape: a date with the English month abbreviation, the time with an
// optional six-digit fraction, the level, the thread field in brackets, then file:line and the
// text. A line that matches it whole was not cut or mixed with another.
const char* const kLinePattern =
    R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? )"
    R"(\[(DEBUG|INFO|ERROR)\] \[[^\]]+\] [^ :]*:\d+ *.*)";

// Both hooks call logtest::ResetLogState, so each test runs between two resets; LogConcurrencyTest
// inherits them.
class LogTest : public testing::Test {
 protected:
  void SetUp() override { logtest::ResetLogState(); }
  void TearDown() override { logtest::ResetLogState(); }
};

// The thread field is the calling thread's, so each line is formatted on a thread of its own.
std::string FormatOnThread(const std::string& name, const Log::LogMessage& record,
                           const ptime& time) {
  std::string line;
  // The join before returning keeps `line` and the referenced arguments alive for as long as the
  // thread uses them.
  boost::thread([&] {
    // An empty name skips SetupThread, so the fresh thread stays unnamed and its field shows its
    // identifier.
    if (!name.empty()) Log::SetupThread(name);
    line = Log::FormatLine(record, time);
  }).join();
  return line;
}

TEST_F(LogTest, LineFormatByteForByte) {
  const ptime morning(date(2013, 1, 24), hours(9) + minutes(5) + seconds(7));
  struct Case {
    ptime time;
    Log::Severity severity;
    std::string file;
    uint32_t line;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {morning + microseconds(46875), Log::Error, "", 0, "Uncaught exception",
       "2013-Jan-24 09:05:07.046875 [ERROR] [main] :0   Uncaught exception"},
      {morning, Log::Error, "", 0, "Uncaught exception",
       "2013-Jan-24 09:05:07 [ERROR] [main] :0   Uncaught exception"},
      {morning + microseconds(5), Log::Info, "Log.cpp", 7, "x",
       "2013-Jan-24 09:05:07.000005 [INFO] [main] Log.cpp:7   x"},
      {morning + microseconds(999999), Log::Debug, "Exception.cpp", 55, "Entering protected block",
       "2013-Jan-24 09:05:07.999999 [DEBUG] [main] Exception.cpp:55  Entering protected block"},
      {morning, Log::Info, "a.cpp", 123, "t", "2013-Jan-24 09:05:07 [INFO] [main] a.cpp:123 t"},
      {morning, Log::Info, "a.cpp", 1234, "text", "2013-Jan-24 09:05:07 [INFO] [main] a.cpp:1234text"},
      {morning, Log::Info, "a.cpp", 123456, "", "2013-Jan-24 09:05:07 [INFO] [main] a.cpp:123456"},
      {ptime(date(1987, 12, 1), hours(23) + minutes(59) + seconds(59)), Log::Info, "b.cpp", 1,
       "late", "1987-Dec-01 23:59:59 [INFO] [main] b.cpp:1   late"},
      {ptime(date(2024, 2, 29), hours(0) + microseconds(120)), Log::Info, "c.cpp", 10, " lead",
       "2024-Feb-29 00:00:00.000120 [INFO] [main] c.cpp:10   lead"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatOnThread("main", Record(c.severity, c.file, c.line, c.text), c.time),
              c.expected);
  }
}

TEST_F(LogTest, ThreadFieldShowsIdentifierUntilNamed) {
  const ptime time(date(2013, 1, 24), hours(10));
  const Log::LogMessage record = Record(Log::Info, "f.cpp", 1, "t");
  // An unnamed thread's field is its identifier in lowercase hex with a 0x prefix.
  const std::regex idField(R"(2013-Jan-24 10:00:00 \[INFO\] \[(0x[0-9a-f]+)\] f\.cpp:1   t)");

  std::string first, again, named, expectedId;
  boost::thread([&] {
    first = Log::FormatLine(record, time);
    again = Log::FormatLine(record, time);
    std::ostringstream id;
    id << boost::this_thread::get_id();
    expectedId = id.str();
    // The field always begins with 0x, so the expected text gets the prefix when the identifier's
    // own text lacks it.
    if (expectedId.compare(0, 2, "0x") != 0) expectedId.insert(0, "0x");
    Log::SetupThread("network");
    named = Log::FormatLine(record, time);
  }).join();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first, match, idField)) << first;
  EXPECT_EQ(match[1].str(), expectedId);
  // The same unnamed thread shows the same identifier on every line.
  EXPECT_EQ(again, first);
  EXPECT_EQ(named, "2013-Jan-24 10:00:00 [INFO] [network] f.cpp:1   t");

  // Two live threads never show the same identifier.
  std::string a, b;
  // The barrier keeps both threads alive until both have formatted, so neither can reuse the
  // identifier of a thread that has already ended.
  boost::barrier bothRunning(2);
  boost::thread ta([&] { a = Log::FormatLine(record, time); bothRunning.wait(); });
  boost::thread tb([&] { b = Log::FormatLine(record, time); bothRunning.wait(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(std::regex_match(a, idField));
  ASSERT_TRUE(std::regex_match(b, idField));
  EXPECT_NE(a, b);

  // A new name replaces the old one.
  EXPECT_EQ(FormatOnThread("", record, time).find("[network]"), std::string::npos);
  std::string renamed;
  boost::thread([&] {
    Log::SetupThread("capture");
    // The second SetupThread replaces the first, and a name containing brackets is shown as it
    // stands.
    Log::SetupThread("performCallback[refresh]");
    renamed = Log::FormatLine(record, time);
  }).join();
  EXPECT_EQ(renamed, "2013-Jan-24 10:00:00 [INFO] [performCallback[refresh]] f.cpp:1   t");
}

TEST_F(LogTest, RecordKeepsBaseNameAndStreamText) {
  // Only '/' separates directories: the path with only backslashes is kept whole, while
  // "mixed\\dir/Log.cpp" is cut after its last '/'. An empty path stays empty.
  const std::pair<std::string, std::string> paths[] = {
      {"/work/src/backend/Log.cpp", "Log.cpp"},
      {"backend/Log.cpp", "Log.cpp"},
      {"Log.cpp", "Log.cpp"},
      {"C:\\src\\backend\\Log.cpp", "C:\\src\\backend\\Log.cpp"},
      {"mixed\\dir/Log.cpp", "Log.cpp"},
      {"", ""},
  };
  for (const auto& p : paths) EXPECT_EQ(Record(Log::Info, p.first, 1, "t").file, p.second);

  std::ostringstream stream;
  stream << "count " << 3 << ' ' << true;
  const std::runtime_error failure("boom");
  // The record takes the stream's text ("count 3 1", the bool printed as 1 without boolalpha) and
  // keeps the exception's address.
  const Log::LogMessage record(Log::Error, "bool Log::CrashCheck()", "x/y.cpp", 9, stream,
                               &failure);
  EXPECT_EQ(record.severity, Log::Error);
  EXPECT_EQ(record.function, "bool Log::CrashCheck()");
  EXPECT_EQ(record.line, 9u);
  EXPECT_EQ(record.message, "count 3 1");
  EXPECT_EQ(record.exception, &failure);
}

// The constructor accepts only a std::ostringstream; any other stream kind, even a two-way
// stringstream, makes it throw std::bad_cast.
TEST_F(LogTest, RecordFromOtherStreamKindsIsBadCast) {
  std::stringstream twoWay;
  twoWay << "text";
  EXPECT_THROW(Log::LogMessage(Log::Info, "", "", 1, twoWay, nullptr), std::bad_cast);
  std::ofstream file;
  EXPECT_THROW(Log::LogMessage(Log::Info, "", "", 1, file, nullptr), std::bad_cast);
  EXPECT_THROW(Log::LogMessage(Log::Info, "", "", 1, std::cout, nullptr), std::bad_cast);
}

// Restores the time zone that a test replaced.
struct TimeZoneGuard {
  // `had` tells an unset TZ from a set one, so the destructor can restore either; tzset makes the
  // C library's time functions see the change.
  explicit TimeZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    had = old != nullptr;
    if (had) saved = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZoneGuard() {
    if (had) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had = false;
  std::string saved;
};

TEST_F(LogTest, RecordReachesStandardOutputWithUtcTime) {
  // A zone far from UTC, so that a local clock would show.
  const TimeZoneGuard zone("XYZ-05:45");
  Log::SetupThread("main");
  uint32_t line = 0;
  const ptime before = boost::posix_time::microsec_clock::universal_time();
  const std::string out =
      logtest::CaptureStdout([&] { line = __LINE__; LOG_INFO("hello " << 42); });
  const ptime after = boost::posix_time::microsec_clock::universal_time();

  const std::size_t timeEnd = out.find(" [");
  ASSERT_NE(timeEnd, std::string::npos) << out;
  // Only the text before " [" is parsed, which is the timestamp.
  const ptime written = boost::posix_time::time_from_string(out.substr(0, timeEnd));
  // The line shows whole microseconds; the clocks may differ below that.
  EXPECT_LE(before - microseconds(1), written);
  EXPECT_LE(written, after + microseconds(1));
  // Standard output gets exactly FormatLine of the same record at that UTC time, plus a newline.
  EXPECT_EQ(out, Log::FormatLine(Record(Log::Info, "LogTest.cpp", line, "hello 42"), written) + "\n");
}

TEST_F(LogTest, ExceptionAddsTypeAndTextLine) {
  Log::SetupThread("main");
  const std::runtime_error failure("disk gone");
  const std::string out = logtest::CaptureStdout([&] { LOG_ERROR_EX(failure, "it failed"); });
  const auto lines = logtest::Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kLinePattern))) << lines[0];
  EXPECT_NE(lines[0].find("] [main] LogTest.cpp:"), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 9), "it failed");
  // The type is shown as the mangled typeid name, here St13runtime_error for std::runtime_error.
  EXPECT_EQ(lines[1], "Exception: type=St13runtime_error what=disk gone");
}

// Counts calls to BuildText, so the test sees whether a macro evaluated its stream expression.
int textsBuilt = 0;
int BuildText() { return ++textsBuilt; }

TEST_F(LogTest, LevelFilter) {
  const Log::Severity all[] = {Log::Debug, Log::Info, Log::Error};
  for (Log::Severity level : all) {
    Log::SetLevel(level);
    for (Log::Severity severity : all) {
      // With Debug < Info < Error, a severity is enabled exactly when it is at or above the level.
      EXPECT_EQ(Log::IsEnabled(severity), severity >= level) << level << " " << severity;
    }
  }

  Log::SetLevel(Log::Error);
  textsBuilt = 0;
  const std::string dropped = logtest::CaptureStdout([] {
    // Records passed straight to Log::Log are filtered too, not only those from the macros.
    Log::Log(Record(Log::Debug, "f.cpp", 1, "debug passed straight in"));
    Log::Log(Record(Log::Info, "f.cpp", 2, "info passed straight in"));
    LOG_DEBUG("built " << BuildText());
    LOG_INFO("built " << BuildText());
  });
  EXPECT_EQ(dropped, "");
  // Below the level, the macros do not evaluate their stream arguments at all.
  EXPECT_EQ(textsBuilt, 0);

  const std::string kept = logtest::CaptureStdout([] { LOG_ERROR("built " << BuildText()); });
  EXPECT_EQ(textsBuilt, 1);
  EXPECT_NE(kept.find("[ERROR]"), std::string::npos);
  EXPECT_NE(kept.find("built 1\n"), std::string::npos);

  Log::SetLevel(Log::Debug);
  EXPECT_NE(logtest::CaptureStdout([] { LOG_DEBUG("again"); }).find("again\n"), std::string::npos);
}

TEST(LogDeathTest, TerminateHandlerWritesRecordAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The record goes to standard output; death tests read standard error.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Log::SetupThread("main");
        // The handler is process-wide: a thread that never named itself also reaches it.
        std::thread([] { throw 42; }).join();
      },
      testing::KilledBySignal(SIGABRT),
      "[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})? \\[ERROR\\] \\[0x[0-9a-f]+\\] :0   "
      "Uncaught exception\n");
}

// A separate fixture name with LogTest's resets, so the concurrency test can be selected on its
// own.
class LogConcurrencyTest : public LogTest {};

TEST_F(LogConcurrencyTest, ThreadsWriteWholeLinesAndRotateOnce) {
  const logtest::TempFolder folder;
  const int kThreads = 4;
  const int kRecords = 400;
  std::string out = logtest::CaptureStdout([&] {
    Log::Initialize(folder.path);
    // Bring the file close to the limit so that the rotation falls among the threads' records.
    const std::streamoff used = Log::logFile.tellp();
    // Leaves the file 20000 bytes below MaxLogFileSize; the 1600 records, each over 60 bytes of
    // text, pass that, so the rotation happens while the threads write.
    Log::logFile << std::string(Log::MaxLogFileSize - used - 20000 - 1, 'x') << '\n' << std::flush;

    std::vector<boost::thread> writers;
    for (int k = 0; k < kThreads; ++k) {
      writers.emplace_back([k] {
        Log::SetupThread("writer" + std::to_string(k));
        for (int i = 0; i < kRecords; ++i) {
          LOG_INFO("record " << k << " " << i << " " << std::string(60, '.'));
        }
      });
    }
    for (auto& writer : writers) writer.join();
  });

  const boost::filesystem::path logs = folder.path / "logs";
  // Exactly one rotation: vantrell.1 exists and has gone past the limit, and there is no
  // vantrell.2.
  EXPECT_FALSE(boost::filesystem::exists(logs / "vantrell.2"));
  ASSERT_TRUE(boost::filesystem::exists(logs / "vantrell.1"));
  EXPECT_GT(boost::filesystem::file_size(logs / "vantrell.1"), Log::MaxLogFileSize);

  // The writer digit in the thread field must equal the thread number in the text; group 3 is the
  // record's index.
  const std::regex recordLine(std::string(R"(.* \[INFO\] \[writer(\d)\] LogTest\.cpp:\d+ *)") +
                              R"(record (\d) (\d+) \.{60})");
  // Every record exactly once across the two files, each thread's in order, all lines whole.
  const std::regex anyLine(kLinePattern);
  auto check = [&](const std::vector<std::string>& lines, const char* where) {
    std::map<int, int> next;
    int total = 0;
    for (const std::string& line : lines) {
      if (line.find(" record ") == std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, recordLine)) << where << ": " << line;
      ASSERT_TRUE(std::regex_match(line, anyLine)) << where << ": " << line;
      const int k = std::stoi(m[2]);
      EXPECT_EQ(std::stoi(m[1]), k);
      // The map starts each thread at 0, so each thread's indices must appear as 0, 1, 2, ... with
      // none missing or repeated.
      EXPECT_EQ(std::stoi(m[3]), next[k]++) << where << ": " << line;
      ++total;
    }
    EXPECT_EQ(total, kThreads * kRecords) << where;
  };
  std::vector<std::string> fileLines = logtest::Lines(logtest::ReadFile(logs / "vantrell.1"));
  const std::vector<std::string> current = logtest::Lines(logtest::ReadFile(logs / "vantrell.log"));
  ASSERT_FALSE(current.empty());
  // The current file begins with a record line, with no partial line carried over from the
  // rotation.
  EXPECT_TRUE(std::regex_match(current.front(), recordLine)) << current.front();
  // The rotated file's lines come first, so the order check runs across the rotation.
  fileLines.insert(fileLines.end(), current.begin(), current.end());
  check(fileLines, "files");
  // Standard output must hold the same records, whole and in each thread's order.
  check(logtest::Lines(out), "standard output");
}

}  // namespace
