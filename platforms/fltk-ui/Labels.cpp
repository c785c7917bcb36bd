// Label text that shows outside text as it reads.
#include "platforms/fltk-ui/Labels.hpp"

namespace FLTK {

std::string escape_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '@') out += '@';
    out += c;
  }
  return out;
}

}  // namespace FLTK
