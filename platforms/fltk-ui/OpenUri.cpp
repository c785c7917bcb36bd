// Web addresses to the desktop's URI handler (xdg-open through the toolkit), web pages only:
// an address from a server reply must not start a local program or open a local file.
#include "platforms/fltk-ui/OpenUri.hpp"

#include <algorithm>
#include <cctype>

#include <FL/filename.H>

#include "backend/Log.hpp"

namespace FLTK {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool has_prefix(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

bool is_web_address(const std::string& uri, bool secure_only) {
  // Control characters and blanks never belong in an address; a handler might split on them.
  for (const unsigned char c : uri)
    if (c <= 0x20 || c == 0x7f) return false;
  const std::string scheme_part = lower(uri.substr(0, 8));
  std::size_t host_start = 0;
  if (has_prefix(scheme_part, "https://"))
    host_start = 8;
  else if (!secure_only && has_prefix(scheme_part, "http://"))
    host_start = 7;
  else
    return false;
  return host_start < uri.size() && uri[host_start] != '/' && uri[host_start] != '?' &&
         uri[host_start] != '#';
}

bool open_web_page(const std::string& uri, const char* what, bool secure_only) {
  if (!is_web_address(uri, secure_only)) {
    LOG_ERROR("Not opening the " << what << ": not a" << (secure_only ? "n https" : " web")
                                 << " address");
    return false;
  }
  return fl_open_uri(uri.c_str()) != 0;
}

}  // namespace FLTK
