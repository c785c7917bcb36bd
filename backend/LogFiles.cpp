// The log folder, the current log file and its numbered backups, the copies kept after an
// unclean shutdown, and the running marker that tells the next start how the last run ended.
// Everything here is the user's alone (folders 0700, files 0600), and every file is opened
// without following a link or waiting on a pipe that someone put in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>

#include "backend/Log.hpp"
#include "backend/RegularFile.hpp"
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

// The file the log stream writes to, so that a log deleted or replaced under the stream's
// feet is noticed; guarded by the log lock like the stream.
bool haveOpenIdentity = false;
dev_t openDevice = 0;
ino_t openInode = 0;

void MakePrivate(int fd) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) fchmod(fd, info.st_mode & 0700);
}

void MakePrivateFolder(const fs::path& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0)
    chmod(folder.c_str(), info.st_mode & 0700);
}

// Opens the log stream on `file` once a careful open has shown that it is a regular file of
// ours (created 0600 when missing); anything else leaves the stream failed.
void OpenLogStream(const fs::path& file) {
  haveOpenIdentity = false;
  const int fd = RegularFile::Open(file, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) {
    logFile.setstate(std::ios::failbit);
    return;
  }
  MakePrivate(fd);
  struct stat info {};
  if (fstat(fd, &info) == 0) {
    haveOpenIdentity = true;
    openDevice = info.st_dev;
    openInode = info.st_ino;
  }
  logFile.open(file.string(), std::ios::out | std::ios::app);
  close(fd);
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
  MakePrivateFolder(logDirectory);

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
    // Only a log of ours is copied: a link or a pipe in its place would be read through.
    if (fs::symlink_status(current).type() == fs::regular_file) {
      Cycle("error");
      const fs::path copy = logDirectory / "error.log";
      fs::copy_file(current, copy, fs::copy_options::none);
      fs::permissions(copy, fs::owner_read | fs::owner_write);
    }
    hadCrash = true;
  }

  // A marker that cannot be written only makes the next start report a clean shutdown.
  const int marker = RegularFile::Open(pidFile, O_WRONLY | O_APPEND | O_CREAT);
  if (marker >= 0) {
    MakePrivate(marker);
    if (write(marker, "PID", 3) != 3) {
      // Ignored as the marker's other failures are.
    }
    close(marker);
  } else if (errno == EINVAL || errno == ELOOP) {
    LOG_ERROR("Cannot write the running marker " << pidFile.string()
                                                 << ": it is not a regular file");
  }

  LOG_DEBUG(hadCrash);
  return hadCrash;
}

void Cycle(const std::string& name) {
  const fs::path base = logDirectory / name;
  if (!fs::exists(WithSuffix(base, 0))) return;
  ShiftBackups(base);
}

bool LogFileMoved() {
  if (!logFile.is_open() || !haveOpenIdentity) return false;
  struct stat info {};
  const fs::path current = logDirectory / "vantrell.log";
  if (lstat(current.c_str(), &info) != 0) return true;
  return info.st_dev != openDevice || info.st_ino != openInode;
}

void Rotate() {
  const fs::path base = logDirectory / "vantrell";
  const fs::path current = WithSuffix(base, 0);
  // A log deleted or replaced during the run would swallow every later record; the stream
  // follows the name instead.
  if (LogFileMoved()) logFile.close();
  if (fs::is_regular_file(current) && fs::file_size(current) > MaxLogFileSize) {
    if (!logFile.fail()) logFile.close();
    ShiftBackups(base);
  }
  if (!logFile.is_open()) {
    OpenLogStream(current);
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
