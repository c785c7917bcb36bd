// The move-aside of a corrupt or foreign database: never written to, it goes with its log and
// every screenshot file of the folder, so that a fresh spool starts beside it.
#include "backend/Vantrell/SpoolImpl.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "backend/Log.hpp"

namespace Vantrell {

bool Spool::Impl::MoveAside(const char* kind, std::string& aside, std::string& why) {
  const std::string stamp = boost::posix_time::to_iso_string(
      boost::posix_time::second_clock::universal_time());
  const std::string base = file.string() + "." + kind + "-" + stamp;
  std::string target = base;
  boost::system::error_code error;
  for (int n = 1; fs::exists(fs::symlink_status(target, error)) ||
                  fs::exists(fs::symlink_status(target + ".files", error));
       ++n) {
    target = base + "-" + std::to_string(n);
  }
  // The log goes first: left in place, it would be replayed into the fresh database.
  const fs::path wal = file.string() + "-wal";
  if (fs::exists(fs::symlink_status(wal, error))) {
    fs::rename(wal, target + "-wal", error);
    if (error) {
      why = wal.string() + ": " + error.message();
      return false;
    }
  }
  fs::remove(file.string() + "-shm", error);
  fs::rename(file, target, error);
  if (error) {
    why = error.message();
    return false;
  }
  aside = target;
  return true;
}

size_t Spool::Impl::MoveScreenFiles(const fs::path& target) {
  size_t moved = 0;
  boost::system::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    boost::system::error_code status_error;
    if (!IsScreenFileName(name) || !fs::is_regular_file(fs::symlink_status(it->path(), status_error))) {
      continue;
    }
    boost::system::error_code move_error;
    if (moved == 0) fs::create_directory(target, move_error);
    if (!move_error) fs::rename(it->path(), target / name, move_error);
    if (move_error) {
      // Left where it is, it would be taken for a leftover and removed: nothing is removed
      // in this run then.
      LOG_ERROR("Upload spool: screenshot file " << name << " cannot be moved to " << target
                                                 << " (" << move_error.message() << ")");
      keep_files = true;
      continue;
    }
    ++moved;
  }
  return moved;
}

}  // namespace Vantrell
