// The address under which "Show Logs" hands the log folder to the desktop's file handler.
#pragma once

#include <string>

namespace FLTK {

// "file://" followed by `folder` with every byte but ASCII letters, digits, "-", ".", "_",
// "~" and "/" percent-encoded, so that a "#", "?", "%" or blank in the path cannot make the
// handler open another place. Empty when `folder` is not an absolute path of an existing
// folder: an empty log folder would otherwise open the root of the file system.
std::string log_folder_uri(const std::string& folder);

}  // namespace FLTK
