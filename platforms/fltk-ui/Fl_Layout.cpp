// Layout helpers: a widget sized to its label, or moved against its window or a sibling.
#include "platforms/fltk-ui/Fl_Layout.hpp"

#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>

#include "backend/Log.hpp"

namespace Fl_Layout {

// When `relativeTo` is null or is the parent, the widget is placed inside its parent. Every side
// left unset keeps the widget's current coordinate on that axis.
void align(Fl_Widget* widget, Fl_Align alignment, int padding, Fl_Widget* relativeTo) {
  int x = widget->x();
  int y = widget->y();
  Fl_Widget* reference = relativeTo;
  if (!reference || reference == widget->parent()) {
    reference = widget->parent();
    alignment |= FL_ALIGN_INSIDE;
  }
  if (!reference) return;  // a widget without a window has nothing to be placed against

  int rx = 0, ry = 0;
  // Inside the reference, the origin stays 0, 0: the reference's own corner in the toolkit's
  // coordinates. Outside, the sibling's position is added.
  if (!(alignment & FL_ALIGN_INSIDE)) {
    rx = reference->x();
    ry = reference->y();
  }
  const int rw = reference->w();
  const int rh = reference->h();

  // The axes are decided independently, and bottom wins over top. Example: a 60 x 25 widget at
  // BOTTOM|RIGHT with padding 20 in a 465 x 185 window gets y = 185 - 25 - 20 = 140 and x = 465 -
  // 60 - 20 = 385.
  if (alignment & FL_ALIGN_BOTTOM)
    y = ry + rh - widget->h() - padding;
  else if (alignment & FL_ALIGN_TOP)
    y = ry + padding;
  if (alignment & FL_ALIGN_RIGHT)
    x = rx + rw - widget->w() - padding;
  else if (alignment & FL_ALIGN_LEFT)
    x = rx + padding;
  widget->resize(x, y, widget->w(), widget->h());
}

void resize(Fl_Widget* widget, int wpad, int hpad) {
  int w = 0;
  int h = 0;
  const char* const label = widget->label() ? widget->label() : "";
  LOG_DEBUG(label << " : " << w << " x " << h);
  // w and h start at 0, so the label is measured without a width to wrap at. The first record
  // always shows 0 x 0.
  widget->measure_label(w, h);
  LOG_DEBUG(label << " : " << w << " x " << h);
  // Example: a 44 x 14 label with wpad 8 and hpad 4 becomes 60 x 22.
  widget->resize(widget->x(), widget->y(), w + 2 * wpad, h + 2 * hpad);
}

void flow(Fl_Widget* widget, unsigned align, Fl_Widget* relativeTo, int padding) {
  int x = widget->x();
  int y = widget->y();
  // `relativeTo` must not be null.
  const Fl_Widget& ref = *relativeTo;

  // Only the first set bit of left, right, top and bottom applies, so a horizontal edge bit keeps
  // a vertical one from taking effect.
  if (align & FL_ALIGN_LEFT)
    x = ref.x();
  else if (align & FL_ALIGN_RIGHT)
    x = ref.x() + ref.w() - widget->w();
  else if (align & FL_ALIGN_TOP)
    y = ref.y();
  else if (align & FL_ALIGN_BOTTOM)
    y = ref.y() + ref.h() - widget->h();

  // Only the first set flow bit applies. Example: TOP|FLOW_LEFT against a sibling at (385, 140),
  // for a 60-wide widget with padding 10, gives y = 140 and x = 385 - 70 = 315.
  if (align & FLOW_LEFT)
    x = ref.x() - (widget->w() + padding);
  else if (align & FLOW_RIGHT)
    x = ref.x() + ref.w() + padding;
  else if (align & FLOW_ABOVE)
    y = ref.y() - (widget->h() + padding);
  else if (align & FLOW_BELOW)
    y = ref.y() + ref.h() + padding;

  widget->resize(x, y, widget->w(), widget->h());
}

}  // namespace Fl_Layout
