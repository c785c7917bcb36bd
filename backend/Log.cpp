// Log records: the severity filter, the one-line text format, writing to standard output and
// the log file under one lock, per-thread log names and the process terminate handler.
#include "backend/Log.hpp"

#include <cstdlib>
#include <iostream>
#include <typeinfo>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "backend/Exception.hpp"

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
void ReportFileFailure(const boost::posix_time::ptime& time, const std::string& why) {
  std::ostringstream text;
  text << why << "; log records go to standard output only for the rest of the run";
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

  if (logFile.fail() || !logFile.is_open()) return;
  if (logFile.tellp() > static_cast<std::streamoff>(MaxLogFileSize) || LogFileMoved()) {
    RotateUnderLock(now);
    if (logFile.fail()) return;
  }
  logFile.write(line.data(), static_cast<std::streamsize>(line.size()));
  logFile.flush();
  if (logFile.fail()) ReportFileFailure(now, "Writing the log file failed");
}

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
