// Stateless helpers that size a widget to its label and place it against its window or a
// sibling, in the toolkit's coordinates (a child's position relative to its window).
#pragma once

#include <FL/Enumerations.H>

class Fl_Widget;

namespace Fl_Layout {

// Placement bits of `flow`, beside the toolkit's alignment bits.
enum : unsigned {
  FLOW_LEFT = 0x1000,
  FLOW_RIGHT = 0x2000,
  FLOW_ABOVE = 0x4000,
  FLOW_BELOW = 0x8000,
};

// Moves `widget` to a side or corner of `relativeTo` (its parent when null or the parent
// itself, then always inside it), `padding` pixels in from the edge.
void align(Fl_Widget* widget, Fl_Align alignment, int padding, Fl_Widget* relativeTo);
// Sizes `widget` to its measured label plus `wpad` left and right and `hpad` above and below.
void resize(Fl_Widget* widget, int wpad, int hpad);
// Moves `widget` next to the sibling `relativeTo`, `padding` pixels away, optionally lined up
// with one of its edges.
void flow(Fl_Widget* widget, unsigned align, Fl_Widget* relativeTo, int padding);

}  // namespace Fl_Layout
