// The system's diagnostic channel: log records, the severity filter, the line format on
// standard output and in the log file, per-thread log names and the log files themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/current_function.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/tss.hpp>

namespace boost {
namespace posix_time {
class ptime;
}
}  // namespace boost

namespace Log {

enum Severity { Debug = 0, Info = 1, Error = 2 };

// Printed names, indexed by severity.
extern const char* const SEVERITIES[3];

struct LogMessage {
  // `stream` must be a std::ostringstream; any other stream throws std::bad_cast.
  LogMessage(Severity severity, const std::string& function, const std::string& file,
             uint32_t line, const std::ostream& stream, const std::exception* exception);

  Severity severity;
  std::string function;  // carried, never printed
  std::string file;      // base name of the call site's source file
  uint32_t line;
  std::string message;
  const std::exception* exception;  // borrowed; may be null
};

// Module state, alive from static initialisation to process end.
// Atomic because the debug console changes it while other threads test it.
extern std::atomic<Severity> active_level;
// Serialises the records on standard output and their order towards the file; never held
// while the disk is written.
extern std::mutex log_serialize_lock;
extern boost::thread_specific_ptr<std::string> thread_name;
extern std::ofstream logFile;
extern boost::filesystem::path logDirectory;
extern boost::filesystem::path pidFile;

bool IsEnabled(Severity severity);
void SetLevel(Severity severity);
void Log(const LogMessage& record);
void SetupThread(const std::string& name);
// A process-wide step that SetupThread runs on the calling thread before anything else (the
// platform prepares the thread for processor faults there); null removes it.
void SetThreadSetupHook(void (*hook)());
void terminate_handler();

// The line, without its newline, that Log writes for `record` at the UTC `time` on the calling
// thread. Log uses it with the current time; tests use it with fixed ones.
std::string FormatLine(const LogMessage& record, const boost::posix_time::ptime& time);

// The log file is rotated before a line is written once it holds more than this (2 MiB).
constexpr std::uintmax_t MaxLogFileSize = 2097152;

// After a write to the log file failed (a full disk), records go to standard output only, and
// the file is tried again with a record at most this often; once it takes one, a record says
// how many went to standard output only meanwhile.
constexpr std::chrono::seconds FileRetryInterval{60};

// Records reach the log file through a writer thread of its own, so that no thread that logs
// waits on the disk (a stalled network home or USB disk, a frozen file system); standard
// output still gets each record before Log returns. What waits for the file is held up to this
// many bytes; records beyond it reach standard output only, and the file is told how many once
// it takes records again, as after a full disk.
constexpr std::size_t MaxPendingBytes = 512 * 1024;
// Whether every record logged so far has reached the file (or found it silent) within `limit`.
bool Drain(std::chrono::milliseconds limit);
// What the end of the process gives the writer to drain (Initialize waits as long for its
// banner): the client must end soon after a stop signal even while the disk does not answer.
// What has not reached the file by then is lost to it; standard output had it.
constexpr std::chrono::milliseconds FinalDrainTime{2000};
// Called by the writer just before each write to the log file; tests hold the writer there as
// a disk that stalls holds the write. Null removes it.
using WriteHold = void (*)();
void SetWriteHold(WriteHold hold);
// The steady clock that paces those tries; tests give their own, null restores the real one.
using SteadyNow = std::chrono::steady_clock::time_point (*)();
void SetSteadyClock(SteadyNow now);

// Log files (rotation, crash detection, running marker).
void Initialize(const boost::filesystem::path& logDir);
bool CrashCheck();
void Cycle(const std::string& name);
void Rotate();
// What the upkeep of the log files found in its way since the last call (moved aside, or
// left there when it could not be), as texts for Error records; Initialize and the writer
// record them once a record may be written. Under the file lock while other threads run.
std::vector<std::string> TakeFileNotes();
// Whether the open log file is no longer the one its name gives (deleted or replaced since it
// was opened); the writer then lets Rotate open the name again. Under the file lock.
bool LogFileMoved();
// The open log file's size, -1 when it is not known; and cutting it back to `size`, which
// undoes a write cut short. Under the file lock.
std::intmax_t LogFileSize();
bool CutLogFileBack(std::intmax_t size);
// Whether records go to the writer: Initialize turns it off while it opens the file, so that
// the records of the start-up before the open reach standard output only.
void UseFileFromNowOn(bool use);
// Guards the log file, its stream and the upkeep of the log folder; the writer holds it while
// it writes, so only code that may wait on the disk takes it.
extern std::mutex log_file_lock;
// Runs `task` on the writer, behind every record logged before; true when it has run within
// `limit` (it still runs later otherwise).
bool RunOnWriter(std::function<void()> task, std::chrono::milliseconds limit);
// Removes the running marker; the writer does it, and a disk that does not answer within
// MarkerRemovalTime leaves it for the next start to find.
constexpr std::chrono::milliseconds MarkerRemovalTime{1000};
void Shutdown();
const boost::filesystem::path& GetLogDir();

}  // namespace Log

// Call-site shorthand: the text is built only when the severity passes.
//   LOG_INFO("Backend Startup");
//   LOG_ERROR_EX(e, "Exception occurred, ignoring : " << ...);
#define VANTRELL_LOG_RECORD(severity, exception_ptr, text)                                  \
  do {                                                                                      \
    if (::Log::IsEnabled(severity)) {                                                       \
      std::ostringstream vantrell_log_text_;                                                \
      vantrell_log_text_ << text;                                                           \
      ::Log::Log(::Log::LogMessage(severity, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__,    \
                                   vantrell_log_text_, exception_ptr));                     \
    }                                                                                       \
  } while (0)

#define LOG_DEBUG(text) VANTRELL_LOG_RECORD(::Log::Debug, nullptr, text)
#define LOG_INFO(text) VANTRELL_LOG_RECORD(::Log::Info, nullptr, text)
#define LOG_ERROR(text) VANTRELL_LOG_RECORD(::Log::Error, nullptr, text)
#define LOG_DEBUG_EX(ex, text) VANTRELL_LOG_RECORD(::Log::Debug, &(ex), text)
#define LOG_INFO_EX(ex, text) VANTRELL_LOG_RECORD(::Log::Info, &(ex), text)
#define LOG_ERROR_EX(ex, text) VANTRELL_LOG_RECORD(::Log::Error, &(ex), text)
