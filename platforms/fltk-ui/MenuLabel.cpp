// Escaping for the toolkit's row insertion and label drawing, and the literal label type.
#include "platforms/fltk-ui/MenuLabel.hpp"

#include <algorithm>
#include <cstring>

#include <FL/Fl.H>
#include <FL/fl_draw.H>

namespace FLTK {

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A row no wider than this, so that one very long name cannot push the rest of the menu off
// the screen; a longer text is cut and ends in "...".
constexpr int kWidestLabel = 480;

// The part of `text` drawn in `room` pixels: all of it, or a prefix (whole UTF-8 characters)
// followed by "...".
std::string fitted(const char* text, int room) {
  if (fl_width(text) <= room) return text;
  const double dots = fl_width("...");
  std::string cut = text;
  while (!cut.empty() && fl_width(cut.c_str()) + dots > room) {
    size_t end = cut.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut.erase(end);
  }
  return cut + "...";
}

// The toolkit sets the font and colour (inactive, selected) in the label before calling this.
void draw_literal(const Fl_Label* label, int x, int y, int w, int h, Fl_Align align) {
  if (label->value == nullptr) return;
  fl_font(label->font, label->size);
  fl_color(static_cast<Fl_Color>(label->color));
  const std::string text = fitted(label->value, std::min(w, kWidestLabel));
  const int length = static_cast<int>(text.size());
  const int width = static_cast<int>(fl_width(text.c_str(), length) + 0.5);
  int left = x;
  if (align & FL_ALIGN_RIGHT) {
    left = x + w - width;
  } else if (!(align & FL_ALIGN_LEFT)) {
    left = x + (w - width) / 2;
  }
  int top = y + (h - fl_height()) / 2;
  if (align & FL_ALIGN_TOP) {
    top = y;
  } else if (align & FL_ALIGN_BOTTOM) {
    top = y + h - fl_height();
  }
  // The plain drawing call: it knows neither symbols nor shortcut marks.
  fl_draw(text.c_str(), length, left, top + fl_height() - fl_descent());
}

void measure_literal(const Fl_Label* label, int& w, int& h) {
  if (label->value == nullptr || *label->value == '\0') {
    w = 0;
    h = 0;
    return;
  }
  fl_font(label->font, label->size);
  w = std::min(kWidestLabel, static_cast<int>(fl_width(label->value) + 0.5));
  h = fl_height();
}

}  // namespace

std::string escape_menu_label(const std::string& str) {
  std::string escaped = str;
  replace_all(escaped, "\\", "\\\\");
  replace_all(escaped, "&", "\\&");
  replace_all(escaped, "/", "\\/");
  replace_all(escaped, "_", "\\_");
  return escaped;
}

Fl_Labeltype literal_labeltype() {
  static const Fl_Labeltype type = [] {
    Fl::set_labeltype(FL_FREE_LABELTYPE, draw_literal, measure_literal);
    return FL_FREE_LABELTYPE;
  }();
  return type;
}

}  // namespace FLTK
