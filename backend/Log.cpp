// Log records: the severity filter, the one-line text format, writing to standard output under
// one lock and to the log file through a writer thread (trying the file again after a failed
// write), per-thread log names and the process terminate handler.
#include "backend/Log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <new>
#include <thread>
#include <typeinfo>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "backend/Exception.hpp"
#include "backend/RegularFile.hpp"

namespace Log {

const char* const SEVERITIES[3] = {"DEBUG", "INFO", "ERROR"};

std::atomic<Severity> active_level{Debug};
std::mutex log_serialize_lock;
std::mutex log_file_lock;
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
// Under the log lock.
void WriteConsole(const std::string& text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  if (!std::cout) std::cout.clear();
}

// The writer's own lines on standard output, between the records of the logging threads.
void WriteConsoleFromWriter(const std::string& text) {
  std::lock_guard<std::mutex> lock(log_serialize_lock);
  WriteConsole(text);
}

std::string ErrorLine(const std::ostringstream& text, const boost::posix_time::ptime& time) {
  std::string line;
  AppendLine(line, LogMessage(Error, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__, text, nullptr),
             time);
  line.push_back('\n');
  return line;
}

// Why the file went silent, told on standard output only: the file is what failed.
void ReportFileFailure(const boost::posix_time::ptime& time, const std::string& why,
                       const char* until = "for the rest of the run") {
  std::ostringstream text;
  text << why << "; log records go to standard output only " << until;
  WriteConsoleFromWriter(ErrorLine(text, time));
}

// Appends `text` to the log file in one write, or nothing of it: a write cut short (a full
// disk) is cut back off, since the file is opened for appending and only its length says
// where the next record goes. Under the file lock.
bool AppendWhole(const std::string& text) {
  const std::intmax_t before = LogFileSize();
  logFile.write(text.data(), static_cast<std::streamsize>(text.size()));
  logFile.flush();
  if (!logFile.fail()) return true;
  if (before >= 0) CutLogFileBack(before);
  return false;
}

// What the rotation found in its way, as Error records on both outputs (the file only while it
// works). Under the file lock.
void RecordFileNotes(const boost::posix_time::ptime& time) {
  for (const std::string& note : TakeFileNotes()) {
    std::ostringstream text;
    text << note;
    const std::string line = ErrorLine(text, time);
    WriteConsoleFromWriter(line);
    if (logFile.is_open() && !logFile.fail()) AppendWhole(line);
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
// Records that did not fit the writer's queue are owed to the file in the same way. All of it
// under the file lock.
std::atomic<SteadyNow> steady_now{nullptr};
bool file_write_failed = false;
std::uint64_t console_only_records = 0;
std::chrono::steady_clock::time_point next_file_try;

std::chrono::steady_clock::time_point SteadyTime() {
  const SteadyNow now = steady_now.load();
  return now != nullptr ? now() : std::chrono::steady_clock::now();
}

// Whether `file` ends in the middle of a line, as a write cut short leaves it when cutting it
// back failed as well.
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

// Writes the record that tells how many records reached standard output only; false, with
// the file failed, when it cannot be written.
bool TellGap(const boost::posix_time::ptime& time) {
  std::ostringstream text;
  text << "The log file can be written again; " << console_only_records
       << (console_only_records == 1 ? " record" : " records")
       << " went to standard output only while it could not be";
  const std::string record = ErrorLine(text, time);
  const std::string line =
      (EndsInsideALine(GetLogDir() / "vantrell.log") ? "\n" : "") + record;
  if (!AppendWhole(line)) return false;
  WriteConsoleFromWriter(record);
  file_write_failed = false;
  console_only_records = 0;
  return true;
}

// Opens the log file again after a failed write and writes the record that tells of the gap;
// false, with the file silent until the next try, when it still cannot be written.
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
  return TellGap(time);
}

void FileWriteFailed(const boost::posix_time::ptime& time, int error) {
  file_write_failed = true;
  ++console_only_records;  // this one
  next_file_try = SteadyTime() + FileRetryInterval;
  std::string why = "Writing the log file failed";
  if (error != 0) why += std::string(": ") + std::strerror(error);
  ReportFileFailure(time, why, "until it can be written again (tried at most once a minute)");
}

std::atomic<WriteHold> write_hold{nullptr};

void HoldForTests() {
  if (const WriteHold hold = write_hold.load()) hold();
}

// One record on its way to the file, behind `skipped` records that found the queue full.
// Under the file lock.
void WriteToFile(const std::string& line, const boost::posix_time::ptime& time,
                 std::uint64_t skipped) {
  HoldForTests();
  if (logFile.fail() || !logFile.is_open()) {
    if (!file_write_failed) {
      console_only_records = 0;  // silent for the rest of the run: nothing is owed
      return;
    }
    console_only_records += skipped;
    if (SteadyTime() < next_file_try || !TryFileAgain(time)) {
      ++console_only_records;
      return;
    }
  } else if (file_write_failed) {
    // Opened afresh from outside (a new start of the log files): nothing is owed to it.
    file_write_failed = false;
    console_only_records = skipped;
  } else {
    console_only_records += skipped;
  }
  if (logFile.tellp() > static_cast<std::streamoff>(MaxLogFileSize) || LogFileMoved()) {
    RotateUnderLock(time);
    if (logFile.fail()) return;
  }
  errno = 0;
  if (console_only_records > 0 && !TellGap(time)) {
    FileWriteFailed(time, errno);
    return;
  }
  errno = 0;
  if (!AppendWhole(line)) FileWriteFailed(time, errno);
}

// The writer's queue. Its state is made once and never destroyed, because a writer that the
// disk still holds at the end of the process must not find it gone.
struct Pending {
  std::string line;  // empty for a task
  boost::posix_time::ptime time;
  std::uint64_t skippedBefore = 0;
  std::function<void()> task;
};

struct Writer {
  std::mutex lock;  // taken after the log lock, never while the disk is written
  std::condition_variable ready;
  std::condition_variable done;
  std::deque<Pending> queue;
  std::size_t pendingBytes = 0;
  std::uint64_t skipped = 0;  // records that found the queue full since the last one that fit
  std::uint64_t queued = 0;   // every item ever queued ...
  std::uint64_t finished = 0;  // ... and every one the writer is through with
  bool fileInUse = false;     // records go to the writer once the log file has been opened
  bool running = false;
  bool stopping = false;
  bool exitHandlerSet = false;
};

Writer& TheWriter() {
  static Writer* const writer = new Writer;
  return *writer;
}

void WriterBody() {
  Writer& w = TheWriter();
  std::unique_lock<std::mutex> lock(w.lock);
  for (;;) {
    w.ready.wait(lock, [&] { return !w.queue.empty() || w.stopping; });
    if (w.queue.empty()) break;
    Pending item = std::move(w.queue.front());
    w.queue.pop_front();
    w.pendingBytes -= item.line.size();
    lock.unlock();
    try {
      std::lock_guard<std::mutex> file(log_file_lock);
      if (item.task) {
        item.task();
      } else {
        WriteToFile(item.line, item.time, item.skippedBefore);
      }
    } catch (...) {
      // Nothing that goes wrong with the file may end the writer; the record is on standard
      // output already.
    }
    lock.lock();
    ++w.finished;
    w.done.notify_all();
  }
  w.running = false;
  w.done.notify_all();
}

bool WaitFor(std::unique_lock<std::mutex>& lock, std::uint64_t item,
             std::chrono::milliseconds limit) {
  Writer& w = TheWriter();
  return w.done.wait_for(lock, limit, [&] { return w.finished >= item; });
}

// At the end of the process: a bounded time for what waits, then the writer is let go. Left
// running, it would be stopped mid-write by the end of the process; one that the disk holds
// cannot be joined.
void FinishAtExit() {
  Writer& w = TheWriter();
  std::unique_lock<std::mutex> lock(w.lock);
  // What the rest of the end logs reaches standard output only: no writer starts again.
  w.fileInUse = false;
  if (!w.running) return;
  const bool drained = WaitFor(lock, w.queued, FinalDrainTime);
  w.stopping = true;
  w.ready.notify_all();
  if (drained) w.done.wait_for(lock, FinalDrainTime, [&] { return !w.running; });
}

// Under the writer's lock.
void StartWriter() {
  Writer& w = TheWriter();
  if (w.running) return;
  w.stopping = false;
  std::thread(&WriterBody).detach();
  w.running = true;
  if (!w.exitHandlerSet) {
    w.exitHandlerSet = true;
    std::atexit(&FinishAtExit);
  }
}

// A child process has none of its parent's threads: it starts a writer of its own for its own
// records, and leaves what the parent's writer had yet to write to that writer.
void PrepareFork() {
  log_serialize_lock.lock();
  TheWriter().lock.lock();
}
void AfterForkInParent() {
  TheWriter().lock.unlock();
  log_serialize_lock.unlock();
}
void AfterForkInChild() {
  Writer& w = TheWriter();
  w.queue.clear();
  w.pendingBytes = 0;
  w.skipped = 0;
  w.finished = w.queued;
  w.running = false;
  w.stopping = false;
  // The parent's writer may have held the file lock and waited on the queue; nobody in the
  // child does.
  new (&log_file_lock) std::mutex;
  new (&w.ready) std::condition_variable;
  new (&w.done) std::condition_variable;
  w.lock.unlock();
  log_serialize_lock.unlock();
}

struct ForkHandlers {
  ForkHandlers() { pthread_atfork(&PrepareFork, &AfterForkInParent, &AfterForkInChild); }
} forkHandlers;

// Queues `line` for the file; under the log lock, which keeps the queue in the records' order.
void QueueForFile(std::string&& line, const boost::posix_time::ptime& time) {
  Writer& w = TheWriter();
  std::lock_guard<std::mutex> lock(w.lock);
  if (!w.fileInUse) return;
  if (w.pendingBytes + line.size() > MaxPendingBytes) {
    if (w.skipped++ == 0) {
      std::ostringstream text;
      text << "The log file does not take records fast enough; log records go to standard "
              "output only until it does";
      WriteConsole(ErrorLine(text, time));
    }
    return;
  }
  try {
    StartWriter();
  } catch (const std::exception&) {
    return;  // no thread to be had: standard output has the record
  }
  w.pendingBytes += line.size();
  w.queue.push_back(Pending{std::move(line), time, w.skipped, {}});
  w.skipped = 0;
  ++w.queued;
  w.ready.notify_one();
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
  QueueForFile(std::move(line), now);
}

bool Drain(std::chrono::milliseconds limit) {
  Writer& w = TheWriter();
  std::unique_lock<std::mutex> lock(w.lock);
  if (!w.running) return w.queue.empty();
  return WaitFor(lock, w.queued, limit);
}

bool RunOnWriter(std::function<void()> task, std::chrono::milliseconds limit) {
  Writer& w = TheWriter();
  std::unique_lock<std::mutex> lock(w.lock);
  bool started = w.fileInUse;
  if (started) {
    try {
      StartWriter();
    } catch (const std::exception&) {
      started = false;
    }
  }
  if (!started) {
    lock.unlock();
    std::lock_guard<std::mutex> file(log_file_lock);
    task();
    return true;
  }
  w.queue.push_back(Pending{{}, {}, 0, std::move(task)});
  const std::uint64_t item = ++w.queued;
  w.ready.notify_one();
  return WaitFor(lock, item, limit);
}

void SetWriteHold(WriteHold hold) { write_hold.store(hold); }

void UseFileFromNowOn(bool use) {
  Writer& w = TheWriter();
  std::lock_guard<std::mutex> lock(w.lock);
  w.fileInUse = use;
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
  Drain(FinalDrainTime);
  std::abort();
}

}  // namespace Log
