// Text from outside (server messages, project and user names) as toolkit label text that is
// drawn exactly as it reads.
#pragma once

#include <string>

namespace FLTK {

// The toolkit draws "@name" in a label or tooltip as a symbol; "@@" draws a plain "@".
std::string escape_label(const std::string& text);

}  // namespace FLTK
