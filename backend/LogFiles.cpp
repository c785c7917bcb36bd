// The log folder, the current log file and its numbered backups, the copies kept after an
// unclean shutdown, and the running marker that tells the next start how the last run ended.
#include <boost/filesystem/operations.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Version.hpp"

namespace fs = boost::filesystem;

namespace Log {

namespace {

// Backup suffixes, newest first. ".4" is deliberately absent: index 4 is ".5".
const char* const EXT[9] = {".log", ".1", ".2", ".3", ".5", ".6", ".7", ".8", ".9"};

fs::path WithSuffix(const fs::path& base, int index) {
  fs::path result = base;
  result += EXT[index];
  return result;
}

// Drops the oldest backup and moves every other file one suffix up, the current ".log" last.
void ShiftBackups(const fs::path& base) {
  for (int i = 8; i >= 0; --i) {
    const fs::path from = WithSuffix(base, i);
    if (!fs::exists(from)) continue;
    if (i == 8) {
      fs::remove(from);
    } else {
      fs::rename(from, WithSuffix(base, i + 1));
    }
  }
}

}  // namespace

void Initialize(const fs::path& logDir) {
  logDirectory = logDir / "logs";
  pidFile = logDirectory.parent_path() / "vantrell.pid";
  fs::create_directories(logDirectory);

  const bool hadCrash = CrashCheck();
  LOG_DEBUG(hadCrash);
  Rotate();
  if (logFile.fail() || !logFile.is_open()) {
    LOG_ERROR("Cannot open the log file " << (logDirectory / "vantrell.log").string()
                                          << "; log records go to standard output only");
  }

  LOG_INFO("------------------------------------------");
  LOG_INFO("Log opened.");
  LOG_INFO("Client Version : " << Version::ClientVersionString);
  LOG_INFO("Last shutdown was " << (hadCrash ? "not clean" : "clean"));
  LOG_INFO("------------------------------------------");
}

bool CrashCheck() {
  bool hadCrash = false;
  if (fs::exists(pidFile)) {
    LOG_INFO("Last shutdown was not clean");
    const fs::path current = logDirectory / "vantrell.log";
    if (fs::exists(current)) {
      Cycle("error");
      fs::copy_file(current, logDirectory / "error.log", fs::copy_options::none);
    }
    hadCrash = true;
  }

  // A marker that cannot be written only makes the next start report a clean shutdown.
  {
    std::ofstream marker(pidFile.string(), std::ios::out | std::ios::app);
    marker << "PID";
  }

  LOG_DEBUG(hadCrash);
  return hadCrash;
}

void Cycle(const std::string& name) {
  const fs::path base = logDirectory / name;
  if (!fs::exists(WithSuffix(base, 0))) return;
  ShiftBackups(base);
}

void Rotate() {
  const fs::path base = logDirectory / "vantrell";
  const fs::path current = WithSuffix(base, 0);
  if (fs::is_regular_file(current) && fs::file_size(current) > MaxLogFileSize) {
    if (!logFile.fail()) logFile.close();
    ShiftBackups(base);
  }
  if (!logFile.is_open()) {
    logFile.open(current.string(), std::ios::out | std::ios::app);
    // An append stream reports position 0 until its first write; Log compares the position
    // with the size limit, so start it at the file's end.
    if (logFile.is_open()) logFile.seekp(0, std::ios::end);
  }
}

void Shutdown() {
  if (pidFile.empty()) return;
  boost::system::error_code error;
  fs::remove(pidFile, error);
  if (error) {
    LOG_ERROR("Cannot remove the running marker " << pidFile.string() << ": " << error.message());
  }
}

const fs::path& GetLogDir() { return logDirectory; }

}  // namespace Log
