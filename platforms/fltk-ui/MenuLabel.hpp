// Menu-row labels that carry outside text (project and user names): the escaping that the
// toolkit's row insertion needs, and a label type that draws a text exactly as it stands.
#pragma once

#include <string>

#include <FL/Enumerations.H>

namespace FLTK {

// A copy of `str` with "\" as "\\", "&" as "\&", "/" as "\/" and "_" as "\_" (in that order):
// the toolkit's insertion reads "/" as a submenu separator, a leading "_" as a divider and "\"
// as an escape, and removes the escapes again, so the stored label equals `str`.
std::string escape_menu_label(const std::string& str);

// A label type that draws its text on one line as it stands: no "@" symbols and no "&"
// shortcut marks. A text wider than 480 pixels is cut and ends in "...", so that one long name
// cannot make the menu wider than the screen. Registered with the toolkit at the first call.
Fl_Labeltype literal_labeltype();

}  // namespace FLTK
