// Hands a web address to the desktop's URI handler, refusing anything that is not a web page.
#pragma once

#include <string>

namespace FLTK {

// True for an absolute http:// or https:// address with a host (`secure_only`: https only).
bool is_web_address(const std::string& uri, bool secure_only = false);

// Opens `uri` with the system's handler when is_web_address holds; otherwise writes an Error
// record naming `what` and opens nothing. Returns whether the handler was started.
bool open_web_page(const std::string& uri, const char* what, bool secure_only = false);

}  // namespace FLTK
