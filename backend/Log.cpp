// Log records: the severity filter, the one-line text format, writing to standard output and
// the log file under one lock (and trying the file again after a failed write), per-thread log
// names and the process terminate handler.
#include "backend/Log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <typeinfo>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "backend/Exception.hpp"
#include "backend/RegularFile.hpp"

namespace Log {

const char* const SEVERITIES[3] = {"DEBUG", "INFO", "ERROR"};

std::atomic<Severity> active_level{Debug};
std::mutex log_serialize_lock;
boost::thread_specific_ptr<std::string> thread_name;
std::ofstream logFile;
boost::filesystem::path logDirectory;
boost::filesystem::path pidFile;

namespace {

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void AppendDigits(std::string& out, unsigned long value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, width);
}

void AppendDecimal(std::string& out, uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// The identifier never changes for a thread's lifetime, so it is printed once per thread.
// The thread library prints it in hexadecimal, without the "0x" that marks it as such here.
const std::string& ThreadIdText() {
  thread_local std::string text;
  if (text.empty()) {
    std::ostringstream id;
    id << boost::this_thread::get_id();
    text = id.str();
    if (text.compare(0, 2, "0x") != 0) text.insert(0, "0x");
  }
  return text;
}

void AppendLine(std::string& out, const LogMessage& record, const boost::posix_time::ptime& time) {
  const boost::gregorian::date::ymd_type ymd = time.date().year_month_day();
  const boost::posix_time::time_duration clock = time.time_of_day();
  AppendDigits(out, ymd.year, 4);
  out.push_back('-');
  out.append(MONTHS[ymd.month - 1], 3);
  out.push_back('-');
  AppendDigits(out, ymd.day, 2);
  out.push_back(' ');
  AppendDigits(out, clock.hours(), 2);
  out.push_back(':');
  AppendDigits(out, clock.minutes(), 2);
  out.push_back(':');
  AppendDigits(out, clock.seconds(), 2);
  const long long micros = clock.fractional_seconds() * 1000000LL /
                           boost::posix_time::time_duration::ticks_per_second();
  if (micros != 0) {
    out.push_back('.');
    AppendDigits(out, static_cast<unsigned long>(micros), 6);
  }

  out.append(" [");
  out.append(SEVERITIES[record.severity]);
  out.append("] [");
  const std::string* name = thread_name.get();
  out.append(name != nullptr ? *name : ThreadIdText());
  out.append("] ");

  out.append(record.file);
  out.push_back(':');
  const std::size_t lineStart = out.size();
  AppendDecimal(out, record.line);
  const std::size_t lineWidth = out.size() - lineStart;
  if (lineWidth < 4) out.append(4 - lineWidth, ' ');
  out.append(record.message);
}

// A console that is gone must not silence later records, so its failure state is dropped.
void WriteConsole(const std::string& text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  if (!std::cout) std::cout.clear();
}

// Why the file went silent, told on standard output only: the log lock is held and the file is
// what failed.
void ReportFileFailure(const boost::posix_time::ptime& time, const std::string& why,
                       const char* until = "for the rest of the run") {
  std::ostringstream text;
  text << why << "; log records go to standard output only " << until;
  std::string line;
  AppendLine(line, LogMessage(Error, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__, text, nullptr),
             time);
  line.push_back('\n');
  WriteConsole(line);
}

// What the rotation found in its way, as Error records on both outputs (the file only while it
// works); the log lock is held.
void RecordFileNotes(const boost::posix_time::ptime& time) {
  for (const std::string& note : TakeFileNotes()) {
    std::ostringstream text;
    text << note;
    std::string line;
    AppendLine(line, LogMessage(Error, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__, text, nullptr),
               time);
    line.push_back('\n');
    WriteConsole(line);
    if (logFile.is_open() && !logFile.fail()) {
      logFile.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
  }
}

void RotateUnderLock(const boost::posix_time::ptime& time) {
  std::string failure;
  try {
    Rotate();
  } catch (const std::exception& e) {
    failure = std::string("Rotating the log file failed: ") + e.what();
  } catch (...) {
    failure = "Rotating the log file failed";
  }
  if (!failure.empty()) {
    if (logFile.is_open()) logFile.close();
    logFile.setstate(std::ios::badbit);
  }
  RecordFileNotes(time);
  if (!failure.empty()) {
    ReportFileFailure(time, failure);
  } else if (logFile.fail()) {
    ReportFileFailure(time, "The log file could not be reopened after rotation");
  }
}

// A write that failed (a full disk) silences the file only until a later try works; the other
// failures (an open or a rotation that something in the way stopped) do not mend themselves.
// All of it under the log lock.
std::atomic<SteadyNow> steady_now{nullptr};
bool file_write_failed = false;
std::uint64_t console_only_records = 0;
std::chrono::steady_clock::time_point next_file_try;

std::chrono::steady_clock::time_point SteadyTime() {
  const SteadyNow now = steady_now.load();
  return now != nullptr ? now() : std::chrono::steady_clock::now();
}

// Whether `file` ends in the middle of a line, as a write cut short by a full disk leaves it.
bool EndsInsideALine(const boost::filesystem::path& file) {
  const int fd = RegularFile::Open(file, O_RDONLY);
  if (fd < 0) return false;
  struct stat info {};
  char last = '\n';
  if (fstat(fd, &info) == 0 && info.st_size > 0 && pread(fd, &last, 1, info.st_size - 1) != 1) {
    last = '\n';
  }
  close(fd);
  return last != '\n';
}

// Opens the log file again after a failed write and writes the record that tells of the gap;
// false, with the file silent until the next try, when it still cannot be written. The
// stream is unbuffered, so the failed write left nothing behind to be written again.
bool TryFileAgain(const boost::posix_time::ptime& time) {
  next_file_try = SteadyTime() + FileRetryInterval;
  if (logFile.is_open()) logFile.close();
  logFile.clear();
  try {
    Rotate();
  } catch (const std::exception&) {
    if (logFile.is_open()) logFile.close();
  }
  RecordFileNotes(time);
  if (!logFile.is_open() || logFile.fail()) {
    logFile.setstate(std::ios::failbit);
    return false;
  }
  std::ostringstream text;
  text << "The log file can be written again; " << console_only_records
       << (console_only_records == 1 ? " record" : " records")
       << " went to standard output only while it could not be";
  std::string record;
  AppendLine(record, LogMessage(Error, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__, text, nullptr),
             time);
  record.push_back('\n');
  const std::string line =
      (EndsInsideALine(GetLogDir() / "vantrell.log") ? "\n" : "") + record;
  logFile.write(line.data(), static_cast<std::streamsize>(line.size()));
  logFile.flush();
  if (logFile.fail()) return false;
  WriteConsole(record);
  file_write_failed = false;
  console_only_records = 0;
  return true;
}

}  // namespace

LogMessage::LogMessage(Severity severity, const std::string& function, const std::string& file,
                       uint32_t line, const std::ostream& stream, const std::exception* exception)
    : severity(severity),
      function(function),
      file(file.substr(file.find_last_of('/') + 1)),
      line(line),
      message(dynamic_cast<const std::ostringstream&>(stream).str()),
      exception(exception) {}

bool IsEnabled(Severity severity) {
  return active_level.load(std::memory_order_relaxed) <= severity;
}

void SetLevel(Severity severity) { active_level.store(severity, std::memory_order_relaxed); }

std::string FormatLine(const LogMessage& record, const boost::posix_time::ptime& time) {
  std::string line;
  AppendLine(line, record, time);
  return line;
}

void Log(const LogMessage& record) {
  if (!IsEnabled(record.severity)) return;
  std::lock_guard<std::mutex> lock(log_serialize_lock);
  const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();

  std::string line;
  line.reserve(64 + record.file.size() + record.message.size());
  AppendLine(line, record, now);
  line.push_back('\n');
  WriteConsole(line);

  if (record.exception != nullptr) {
    WriteConsole("Exception: type=" + Exception::TypeName(*record.exception) +
                 " what=" + record.exception->what() + "\n");
  }

  if (logFile.fail() || !logFile.is_open()) {
    if (!file_write_failed) return;
    if (SteadyTime() < next_file_try || !TryFileAgain(now)) {
      ++console_only_records;
      return;
    }
  } else if (file_write_failed) {
    // Opened afresh from outside (a new start of the log files): nothing is owed to it.
    file_write_failed = false;
    console_only_records = 0;
  }
  if (logFile.tellp() > static_cast<std::streamoff>(MaxLogFileSize) || LogFileMoved()) {
    RotateUnderLock(now);
    if (logFile.fail()) return;
  }
  errno = 0;
  logFile.write(line.data(), static_cast<std::streamsize>(line.size()));
  logFile.flush();
  if (logFile.fail()) {
    const int error = errno;
    file_write_failed = true;
    console_only_records = 1;  // this one, or the part of it that did not fit
    next_file_try = SteadyTime() + FileRetryInterval;
    std::string why = "Writing the log file failed";
    if (error != 0) why += std::string(": ") + std::strerror(error);
    ReportFileFailure(now, why, "until it can be written again (tried at most once a minute)");
  }
}

void SetSteadyClock(SteadyNow now) { steady_now.store(now); }

namespace {
std::atomic<void (*)()> thread_setup_hook{nullptr};
}  // namespace

void SetThreadSetupHook(void (*hook)()) { thread_setup_hook.store(hook); }

void SetupThread(const std::string& name) {
  if (void (*hook)() = thread_setup_hook.load()) hook();
  thread_name.reset(new std::string(name));
  std::set_terminate(terminate_handler);
}

void terminate_handler() {
  std::ostringstream text;
  text << "Uncaught exception";
  Log(LogMessage(Error, "", "", 0, text, nullptr));
  std::abort();
}

}  // namespace Log
