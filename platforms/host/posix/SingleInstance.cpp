// The single-instance guard on POSIX: an exclusive flock on a file in the user's runtime
// folder. The kernel drops the lock with the last descriptor, so a crashed holder frees it;
// the descriptor is close-on-exec, so programs we start never inherit it.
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

}  // namespace

SingleInstance::SingleInstance(const std::string& name, const boost::filesystem::path& folder) {
  try {
    m_lockFile = (folder.empty() ? UserRuntimeFolder() : folder) / FileNameFor(name);
  } catch (const std::exception& e) {
    LOG_ERROR("Single-instance lock unavailable: " << e.what());
    return;
  }
  m_fd = open(m_lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd < 0) {
    LOG_ERROR("Single-instance lock unavailable: cannot open " << m_lockFile << ": "
                                                               << std::strerror(errno));
    return;
  }
  int result;
  do {
    result = flock(m_fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    m_state = Acquired;
    return;
  }
  const int error = errno;
  close(m_fd);
  m_fd = -1;
  if (error == EWOULDBLOCK) {
    m_state = AlreadyRunning;
    return;
  }
  LOG_ERROR("Single-instance lock unavailable: cannot lock " << m_lockFile << ": "
                                                             << std::strerror(error));
}

SingleInstance::~SingleInstance() {
  if (m_fd >= 0) close(m_fd);
}

}  // namespace Host
