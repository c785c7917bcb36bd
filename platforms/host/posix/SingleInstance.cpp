// The single-instance guard on POSIX: an exclusive flock on a file in the user's runtime folder
// and one in the private application folder. The kernel drops a lock with its last
// descriptor, so a crashed holder frees it; the descriptors are close-on-exec, so programs we
// start never inherit them.
#include "platforms/host/SingleInstance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "backend/Log.hpp"
#include "platforms/host/UserFolders.hpp"

namespace Host {
namespace {

// A lock name may hold any text; only a safe subset reaches the file name.
std::string FileNameFor(const std::string& name) {
  std::string file;
  for (char c : name) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '{' || c == '}';
    file += safe ? c : '_';
  }
  if (file.empty() || file[0] == '.') file.insert(0, "_");
  return file + ".lock";
}

// Opens and locks `file`; the descriptor is kept in `fd` only when the lock was taken.
SingleInstance::State Take(const boost::filesystem::path& file, int& fd) {
  fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LOG_ERROR("Single-instance lock unavailable: cannot open " << file << ": "
                                                               << std::strerror(errno));
    return SingleInstance::Unavailable;
  }
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return SingleInstance::Acquired;
  const int error = errno;
  close(fd);
  fd = -1;
  if (error == EWOULDBLOCK) return SingleInstance::AlreadyRunning;
  LOG_ERROR("Single-instance lock unavailable: cannot lock " << file << ": "
                                                             << std::strerror(error));
  return SingleInstance::Unavailable;
}

// The lock file in the folder that `folder` gives, or Unavailable (logged) when there is none.
template <typename FolderFn>
SingleInstance::State TakeIn(FolderFn folder, const std::string& name,
                             boost::filesystem::path& file, int& fd) {
  try {
    file = folder() / FileNameFor(name);
  } catch (const std::exception& e) {
    LOG_ERROR("Single-instance lock unavailable: " << e.what());
    return SingleInstance::Unavailable;
  }
  return Take(file, fd);
}

}  // namespace

SingleInstance::SingleInstance(const std::string& name, const boost::filesystem::path& folder) {
  if (!folder.empty()) {
    m_lockFile = folder / FileNameFor(name);
    m_state = Take(m_lockFile, m_fd);
    return;
  }
  boost::filesystem::path runtimeFile;
  boost::filesystem::path applicationFile;
  const State runtime = TakeIn(UserRuntimeFolder, name, runtimeFile, m_fd);
  if (runtime == AlreadyRunning) {
    // The session's instance answers for itself: a second start leaves nothing behind.
    m_lockFile = runtimeFile;
    m_state = AlreadyRunning;
    return;
  }
  const State application =
      TakeIn(PrivateApplicationFolder, name, applicationFile, m_applicationFd);
  m_lockFile = runtime != Unavailable ? runtimeFile : applicationFile;
  // Only the application folder's lock is taken by every instance, wherever it starts, so it
  // alone decides. A runtime lock that cannot be made is no reason to stay away: the fallback
  // folder in the temporary directory may belong to another user.
  m_state = application;
  if (m_state == Acquired) return;
  if (m_fd >= 0) close(m_fd);
  if (m_applicationFd >= 0) close(m_applicationFd);
  m_fd = m_applicationFd = -1;
}

SingleInstance::~SingleInstance() {
  if (m_fd >= 0) close(m_fd);
  if (m_applicationFd >= 0) close(m_applicationFd);
}

}  // namespace Host
