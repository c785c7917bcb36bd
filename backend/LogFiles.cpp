// The log folder, the current log file and its numbered backups, the copies kept after an
// unclean shutdown, and the running marker that tells the next start how the last run ended.
// Everything here is the user's alone (folders 0700, files 0600), and every file is opened
// without following a link or waiting on a pipe that someone put in its place. Whatever else
// sits under one of these names (a link, a folder, a pipe) is not ours: it is moved aside with
// an Error record, never written through, removed or renamed over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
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
// feet is noticed, and a descriptor of it that tells its size and cuts back a write that was
// cut short; guarded by the file lock like the stream.
bool haveOpenIdentity = false;
dev_t openDevice = 0;
ino_t openInode = 0;
int openFd = -1;

// What the upkeep of the log files found in its way, for Error records once a record may be
// written: Rotate runs under the log lock, and Initialize before the file is open.
std::vector<std::string> notes;

const char* KindOf(fs::file_type type) {
  switch (type) {
    case fs::symlink_file: return "a symbolic link";
    case fs::directory_file: return "a folder";
    case fs::fifo_file: return "a named pipe";
    case fs::socket_file: return "a socket";
    case fs::block_file:
    case fs::character_file: return "a device";
    default: return "not a regular file";
  }
}

// Renames `entry`, which is not ours, to a free name beside it, so that what it is or points
// to stays as it was. False (with a note) when it stays in the way.
bool MoveAside(const fs::path& entry, fs::file_type type, const char* what) {
  const std::string base = entry.string() + ".not-ours-" +
                           boost::posix_time::to_iso_string(
                               boost::posix_time::second_clock::universal_time());
  std::string target = base;
  boost::system::error_code error;
  for (int n = 1; fs::exists(fs::symlink_status(target, error)); ++n) {
    target = base + "-" + std::to_string(n);
  }
  fs::rename(entry, target, error);
  if (error) {
    notes.push_back(entry.string() + " is not " + what + " of ours (" + KindOf(type) +
                    ") and cannot be moved aside: " + error.message());
    return false;
  }
  notes.push_back(entry.string() + " is not " + what + " of ours (" + KindOf(type) +
                  "); moved aside to " + target);
  return true;
}

// Whether `file` is free for a log file or holds one of ours, after moving anything else
// there aside.
bool MakeWayForFile(const fs::path& file) {
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  if (!fs::exists(status) || status.type() == fs::regular_file) return true;
  return MoveAside(file, status.type(), "a log file");
}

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
  if (openFd >= 0) close(openFd);
  openFd = -1;
  const int fd = RegularFile::Open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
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
  // Unbuffered: every record is flushed as written anyway, and a write cut short by a full disk
  // then leaves nothing in the stream to be written again, twice, when the file is reopened.
  logFile.rdbuf()->pubsetbuf(nullptr, 0);
  logFile.open(file.string(), std::ios::out | std::ios::app);
  openFd = fd;
}

bool IsOurFile(const fs::path& file) {
  boost::system::error_code error;
  return fs::symlink_status(file, error).type() == fs::regular_file;
}

[[noreturn]] void InTheWay(const fs::path& entry) {
  namespace errc = boost::system::errc;
  throw fs::filesystem_error("Not a log file of ours, in the way of the rotation", entry,
                             errc::make_error_code(errc::file_exists));
}

// Drops the oldest backup and moves every other file one suffix up, the current ".log" last.
// What is not ours is moved aside first; one that stays in the way stops the shift with a
// file-system error rather than be removed or renamed over.
void ShiftBackups(const fs::path& base) {
  for (int i = 8; i >= 0; --i) {
    const fs::path from = WithSuffix(base, i);
    boost::system::error_code error;
    if (!fs::exists(fs::symlink_status(from, error))) continue;
    if (!MakeWayForFile(from)) InTheWay(from);
    if (!IsOurFile(from)) continue;
    if (i == 8) {
      fs::remove(from);
      continue;
    }
    const fs::path to = WithSuffix(base, i + 1);
    if (fs::exists(fs::symlink_status(to, error))) InTheWay(to);
    fs::rename(from, to);
  }
}

// Makes `logDirectory` a folder of ours; false when it cannot be, and nothing may be written
// below that name.
bool MakeLogFolder() {
  boost::system::error_code error;
  fs::file_status status = fs::symlink_status(logDirectory, error);
  if (fs::exists(status) && status.type() != fs::directory_file &&
      !MoveAside(logDirectory, status.type(), "a log folder")) {
    return false;
  }
  fs::create_directories(logDirectory, error);
  if (error) {
    notes.push_back("Cannot make the log folder " + logDirectory.string() + ": " +
                    error.message());
    return false;
  }
  // A link put there after the first look is not followed either.
  status = fs::symlink_status(logDirectory, error);
  if (status.type() != fs::directory_file) {
    notes.push_back(logDirectory.string() + " is not a log folder of ours (" +
                    KindOf(status.type()) + ")");
    return false;
  }
  MakePrivateFolder(logDirectory);
  return true;
}

// Every name of a backup and of an unclean run's copy made free of what is not ours, so that
// rotations find only our files. The current log is left to the careful open.
void ClearBackupNames() {
  for (int i = 1; i < 9; ++i) MakeWayForFile(WithSuffix(logDirectory / "vantrell", i));
  for (int i = 0; i < 9; ++i) MakeWayForFile(WithSuffix(logDirectory / "error", i));
}

// Moves aside what sits under the running marker's name and is not a regular file: a folder
// or a link tells nothing of the last run and must be neither followed nor removed.
void MakeWayForMarker() {
  boost::system::error_code error;
  const fs::file_status status = fs::symlink_status(pidFile, error);
  if (fs::exists(status) && status.type() != fs::regular_file) {
    MoveAside(pidFile, status.type(), "a running marker");
  }
}

}  // namespace

void Initialize(const fs::path& logDir) {
  // What was logged before belongs to the file that was open then, or to none.
  Drain(FinalDrainTime);
  UseFileFromNowOn(false);
  bool hadCrash = false;
  bool opened = false;
  std::vector<std::string> found;
  {
    std::lock_guard<std::mutex> lock(log_file_lock);
    logDirectory = logDir / "logs";
    pidFile = logDirectory.parent_path() / "vantrell.pid";
    // Nothing in the log folder may stop the client: what goes wrong here leaves the file
    // silent or one copy short, with an Error record, and the start goes on.
    const bool haveFolder = MakeLogFolder();
    if (haveFolder) ClearBackupNames();

    hadCrash = CrashCheck();
    LOG_DEBUG(hadCrash);
    if (haveFolder) {
      try {
        Rotate();
      } catch (const std::exception& e) {
        if (logFile.is_open()) logFile.close();
        notes.push_back(std::string("Rotating the log file failed: ") + e.what());
      }
    }
    opened = haveFolder && !logFile.fail() && logFile.is_open();
    if (!opened) logFile.setstate(std::ios::failbit);
    found = TakeFileNotes();
  }
  UseFileFromNowOn(true);
  if (!opened) {
    LOG_ERROR("Cannot open the log file " << (logDirectory / "vantrell.log").string()
                                          << "; log records go to standard output only");
  }

  LOG_INFO("------------------------------------------");
  LOG_INFO("Log opened.");
  LOG_INFO("Client Version : " << Version::ClientVersionString);
  LOG_INFO("Last shutdown was " << (hadCrash ? "not clean" : "clean"));
  LOG_INFO("------------------------------------------");
  for (const std::string& note : found) LOG_ERROR(note);
  // The start goes on only once the banner is in the file, or the disk has had its time.
  Drain(FinalDrainTime);
}

bool CrashCheck() {
  bool hadCrash = false;
  boost::system::error_code error;
  MakeWayForMarker();
  if (IsOurFile(pidFile)) {
    LOG_INFO("Last shutdown was not clean");
    const fs::path current = logDirectory / "vantrell.log";
    // Only a log of ours in a folder of ours is copied: a link or a pipe in its place would
    // be read or written through.
    if (fs::symlink_status(logDirectory, error).type() == fs::directory_file &&
        IsOurFile(current)) {
      // A copy that cannot be made costs that copy, not the start or the running marker.
      try {
        Cycle("error");
        const fs::path copy = logDirectory / "error.log";
        fs::copy_file(current, copy, fs::copy_options::none);
        fs::permissions(copy, fs::owner_read | fs::owner_write);
      } catch (const std::exception& e) {
        notes.push_back(std::string("Cannot keep a copy of the log of the unclean run: ") +
                        e.what());
      }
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
  boost::system::error_code error;
  if (!fs::exists(fs::symlink_status(WithSuffix(base, 0), error))) return;
  ShiftBackups(base);
}

std::vector<std::string> TakeFileNotes() {
  std::vector<std::string> found;
  found.swap(notes);
  return found;
}

std::intmax_t LogFileSize() {
  struct stat info {};
  if (openFd < 0 || fstat(openFd, &info) != 0) return -1;
  return info.st_size;
}

bool CutLogFileBack(std::intmax_t size) {
  return openFd >= 0 && ftruncate(openFd, static_cast<off_t>(size)) == 0;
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
  if (IsOurFile(current) && fs::file_size(current) > MaxLogFileSize) {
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
  // Removing a file waits on the disk: the writer does it, behind the last records, and the
  // records it makes itself follow within the same time.
  const auto until = std::chrono::steady_clock::now() + MarkerRemovalTime;
  const bool removed = RunOnWriter(
      [] {
        MakeWayForMarker();
        for (const std::string& note : TakeFileNotes()) LOG_ERROR(note);
        if (!IsOurFile(pidFile)) return;  // gone, or not ours and told above
        // unlink, never a folder's removal, in case one took the marker's place meanwhile.
        if (unlink(pidFile.c_str()) != 0) {
          const int failure = errno;
          if (failure != ENOENT) {
            LOG_ERROR("Cannot remove the running marker " << pidFile.string() << ": "
                                                          << std::strerror(failure));
          }
        }
      },
      MarkerRemovalTime);
  if (removed) {
    Drain(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
  }
}

const fs::path& GetLogDir() { return logDirectory; }

}  // namespace Log
