// Private files replaced whole: the new contents go to a file beside the old one, reach the
// disk, and then take the old one's place, so a crash or a full disk leaves the old file intact
// and a reader sees either the old or the new contents, never a part.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace Host {

struct ReplaceResult {
  enum Outcome {
    Replaced,
    CannotCreate,  // the new file could not be made beside the old one
    WriteFailed    // it could not be written out or put in place; the old file stands
  };
  Outcome outcome;
  int error;  // the errno behind a failure
};

// Replaces `file` with `contents`, readable by the user only (0600); the folder, which must
// exist, is made private to the user (0700). New files that an earlier, interrupted replacement
// left beside `file` are removed.
ReplaceResult ReplacePrivateFile(const boost::filesystem::path& file, const std::string& contents);

}  // namespace Host
