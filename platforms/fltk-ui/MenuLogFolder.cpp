// The log folder as a file URI for the desktop's file handler.
#include "platforms/fltk-ui/MenuLogFolder.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace FLTK {

std::string log_folder_uri(const std::string& folder) {
  const boost::filesystem::path path(folder);
  boost::system::error_code error;
  // The error_code overload keeps is_directory from throwing: a path it cannot check counts as no
  // folder.
  if (folder.empty() || !path.is_absolute() || !boost::filesystem::is_directory(path, error)) {
    return std::string();
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : folder) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

}  // namespace FLTK
