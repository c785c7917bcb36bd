// Files opened the careful way: never waiting on a named pipe or a device that someone put where
// a file belongs, and, for the application folder's files, never through a link.
#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>

namespace RegularFile {

// Whether a link in place of the file is refused (the application folder's files, which only
// the client makes) or followed (a file that an administrator may keep elsewhere and link to).
enum class Links { Refuse, Follow };

// Opens `file` with `flags` (as for open(2); a created file gets mode 0600) without blocking,
// and keeps the descriptor only when it names a regular file; blocking is switched back on
// before it is returned. -1 with errno otherwise: ELOOP for a refused link, EINVAL for anything
// that is not a regular file.
int Open(const boost::filesystem::path& file, int flags, Links links = Links::Refuse);

struct Contents {
  enum Outcome {
    Read,
    Missing,   // nothing by that name
    Refused,   // a link, a pipe, a device or a folder
    TooLarge,  // more than the caller's limit
    Failed     // it could not be opened or read
  };
  Outcome outcome = Failed;
  std::string text;  // when Read
  int error = 0;     // the errno behind anything but Read and TooLarge
};

// The whole of `file` when it is a regular file of at most `maxBytes`; a larger one is refused
// before anything is read.
Contents Read(const boost::filesystem::path& file, std::size_t maxBytes,
              Links links = Links::Refuse);

}  // namespace RegularFile
