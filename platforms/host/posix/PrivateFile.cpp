// Whole-file replacement on POSIX: mkstemp beside the target, write, fsync, rename over the
// target, fsync the folder.
#include "platforms/host/PrivateFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Host {
namespace {

const char NEW_SUFFIX[] = ".new-";
const size_t UNIQUE_CHARACTERS = 6;  // what mkstemp puts in place of "XXXXXX"

// Removes the new files that replacements killed half-way left behind; only one process of
// the program runs per user, so no other replacement is under way.
void RemoveLeftovers(const boost::filesystem::path& folder, const std::string& name) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  const std::string prefix = name + NEW_SUFFIX;
  while (const dirent* entry = readdir(listing)) {
    const std::string entryName = entry->d_name;
    if (entryName.size() == prefix.size() + UNIQUE_CHARACTERS &&
        entryName.compare(0, prefix.size(), prefix) == 0)
      unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
}

bool WriteAll(int fd, const std::string& contents) {
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ReplaceResult ReplacePrivateFile(const boost::filesystem::path& file, const std::string& contents) {
  const boost::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
    chmod(folder.c_str(), info.st_mode & 0700);
  const std::string name = file.filename().string();
  RemoveLeftovers(folder, name);

  std::string temp = (folder / (name + NEW_SUFFIX + "XXXXXX")).string();
  const int fd = mkostemp(&temp[0], O_CLOEXEC);  // 0600
  if (fd < 0) return {ReplaceResult::CannotCreate, errno};
  if (!WriteAll(fd, contents) || fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    unlink(temp.c_str());
    return {ReplaceResult::WriteFailed, error};
  }
  if (close(fd) != 0 || rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    return {ReplaceResult::WriteFailed, error};
  }
  // The rename itself reaches the disk only with the folder.
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return {ReplaceResult::Replaced, 0};
}

}  // namespace Host
