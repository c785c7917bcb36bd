// Text from outside (server messages, project and user names) as toolkit label text that is
// drawn exactly as it reads, and whole.
#pragma once

#include <string>

namespace FLTK {

// The toolkit draws "@name" in a label or tooltip as a symbol; "@@" draws a plain "@".
std::string escape_label(const std::string& text);

// `text` with a line break inside every word wider than `width` pixels in the current font
// (fl_font), so that a label wrapped at `width` shows it whole: the toolkit wraps only at
// blanks and draws a longer word (an address, a path) past its box, where the window cuts it.
// A piece ends after a '/', '?', '&', '=' or '-' when one lies in its second half, else as late
// as fits; never inside a UTF-8 character. Break before escape_label.
std::string break_long_words(const std::string& text, int width);

}  // namespace FLTK
