// Files of the application folder opened the careful way: never through a link, never
// waiting on a named pipe or a device that someone put where a file of ours belongs.
#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>

namespace RegularFile {

// Opens `file` with `flags` (as for open(2); a created file gets mode 0600) without following a
// link and without blocking, and keeps the descriptor only when it names a regular file;
// blocking is switched back on before it is returned. -1 with errno otherwise: ELOOP for a
// link, EINVAL for anything that is not a regular file.
int Open(const boost::filesystem::path& file, int flags);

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

// The whole of `file` when it is a regular file of at most `maxBytes`.
Contents Read(const boost::filesystem::path& file, std::size_t maxBytes);

}  // namespace RegularFile
