// Careful opens on POSIX: O_NONBLOCK (and O_NOFOLLOW unless links are followed), fstat for the
// file type, then blocking switched back on; reads bounded by the caller's limit whatever the
// file grows to meanwhile.
#include "backend/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace RegularFile {

int Open(const boost::filesystem::path& file, int flags, Links links) {
  const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
  const int fd = open(file.c_str(), flags | noFollow | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A pipe without a reader refuses a non-blocking writer with ENXIO, as a device does.
    if (errno == ENXIO) errno = EINVAL;
    return -1;
  }
  struct stat info {};
  const bool examined = fstat(fd, &info) == 0;
  if (!examined || !S_ISREG(info.st_mode)) {
    const int error = examined ? EINVAL : errno;
    close(fd);
    errno = error;
    return -1;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

Contents Read(const boost::filesystem::path& file, std::size_t maxBytes, Links links) {
  Contents result;
  const int fd = Open(file, O_RDONLY, links);
  if (fd < 0) {
    result.error = errno;
    // Followed links that end in ELOOP go round in a circle: no file to refuse, a failure.
    const bool refused = errno == EINVAL || (errno == ELOOP && links == Links::Refuse);
    result.outcome = errno == ENOENT ? Contents::Missing
                     : refused       ? Contents::Refused
                                     : Contents::Failed;
    return result;
  }
  struct stat info {};
  if (fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_size) > maxBytes) {
    close(fd);
    result.outcome = Contents::TooLarge;
    return result;
  }
  // One byte more than allowed tells a file that grew past the limit since the fstat.
  char buffer[65536];
  while (result.text.size() <= maxBytes) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      close(fd);
      result.text.clear();
      return result;
    }
    if (n == 0) break;
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (result.text.size() > maxBytes) {
    result.text.clear();
    result.outcome = Contents::TooLarge;
    return result;
  }
  result.outcome = Contents::Read;
  return result;
}

}  // namespace RegularFile
