// The system's diagnostic channel: log records, the severity filter, the line format on
// standard output and in the log file, per-thread log names and the log files themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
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
// The steady clock that paces those tries; tests give their own, null restores the real one.
using SteadyNow = std::chrono::steady_clock::time_point (*)();
void SetSteadyClock(SteadyNow now);

// Log files (rotation, crash detection, running marker).
void Initialize(const boost::filesystem::path& logDir);
bool CrashCheck();
void Cycle(const std::string& name);
void Rotate();
// What the upkeep of the log files found in its way since the last call (moved aside, or
// left there when it could not be), as texts for Error records; Initialize and Log record
// them once a record may be written. Under the log lock while other threads run.
std::vector<std::string> TakeFileNotes();
// Whether the open log file is no longer the one its name gives (deleted or replaced since it
// was opened); Log then lets Rotate open the name again. Under the log lock.
bool LogFileMoved();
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
