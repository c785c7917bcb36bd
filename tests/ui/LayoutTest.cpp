// The layout helpers against the cases a dialog relies on: placement inside the parent, edge
// alignment before placement, and sizes measured from labels.
#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>

#include "platforms/fltk-ui/Fl_Layout.hpp"

namespace {

struct Rect {
  int x, y, w, h;
};

Rect RectOf(const Fl_Widget& w) { return Rect{w.x(), w.y(), w.w(), w.h()}; }

void ExpectRect(const Fl_Widget& widget, Rect expected) {
  const Rect r = RectOf(widget);
  EXPECT_EQ(r.x, expected.x);
  EXPECT_EQ(r.y, expected.y);
  EXPECT_EQ(r.w, expected.w);
  EXPECT_EQ(r.h, expected.h);
}

TEST(LayoutAlign, CasesAgainstParentAndSibling) {
  Fl_Window window(0, 0, 400, 300);
  Fl_Box sibling(50, 40, 100, 60);
  Fl_Box box(7, 9, 30, 20);
  window.end();

  struct Run {
    Fl_Align alignment;
    Fl_Widget* reference;
    Rect expected;
  };
  const Run runs[] = {
      {FL_ALIGN_BOTTOM | FL_ALIGN_RIGHT, nullptr, {400 - 30 - 20, 300 - 20 - 20, 30, 20}},
      {FL_ALIGN_BOTTOM | FL_ALIGN_RIGHT, &window, {400 - 30 - 20, 300 - 20 - 20, 30, 20}},
      {FL_ALIGN_TOP | FL_ALIGN_LEFT, &window, {20, 20, 30, 20}},
      {0, &window, {7, 9, 30, 20}},
      {FL_ALIGN_TOP | FL_ALIGN_BOTTOM | FL_ALIGN_LEFT | FL_ALIGN_RIGHT, &window,
       {350, 260, 30, 20}},
      // Outside alignment against a sibling uses the sibling's own position.
      {FL_ALIGN_BOTTOM | FL_ALIGN_RIGHT, &sibling, {50 + 100 - 30 - 20, 40 + 60 - 20 - 20, 30, 20}},
      {FL_ALIGN_TOP | FL_ALIGN_LEFT, &sibling, {70, 60, 30, 20}},
      // With FL_ALIGN_INSIDE the reference rectangle starts at (0, 0).
      {FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_LEFT, &sibling, {20, 20, 30, 20}},
  };
  for (const Run& run : runs) {
    box.resize(7, 9, 30, 20);
    Fl_Layout::align(&box, run.alignment, 20, run.reference);
    SCOPED_TRACE(testing::Message() << "alignment " << run.alignment << " against "
                                    << (run.reference == &sibling ? "sibling" : "parent"));
    ExpectRect(box, run.expected);
  }
}

TEST(LayoutFlow, EdgeAlignmentFirstMatchThenPlacement) {
  Fl_Window window(0, 0, 400, 300);
  Fl_Box reference(200, 100, 80, 30);
  Fl_Box box(5, 6, 40, 20);
  window.end();
  struct Run {
    unsigned align;
    Rect expected;
  };
  const Run runs[] = {
      {FL_ALIGN_TOP | Fl_Layout::FLOW_LEFT, {200 - 40 - 10, 100, 40, 20}},
      // Left wins over top: only the left edge is lined up, y stays.
      {FL_ALIGN_LEFT | FL_ALIGN_TOP, {200, 6, 40, 20}},
      {FL_ALIGN_RIGHT, {200 + 80 - 40, 6, 40, 20}},
      {FL_ALIGN_BOTTOM, {5, 100 + 30 - 20, 40, 20}},
      {Fl_Layout::FLOW_RIGHT, {200 + 80 + 10, 6, 40, 20}},
      {Fl_Layout::FLOW_ABOVE | FL_ALIGN_LEFT, {200, 100 - 20 - 10, 40, 20}},
      {Fl_Layout::FLOW_BELOW | FL_ALIGN_RIGHT, {240, 100 + 30 + 10, 40, 20}},
      // Placement is first match too: left wins over below.
      {Fl_Layout::FLOW_LEFT | Fl_Layout::FLOW_BELOW, {150, 6, 40, 20}},
      {0, {5, 6, 40, 20}},
  };
  for (const Run& run : runs) {
    box.resize(5, 6, 40, 20);
    Fl_Layout::flow(&box, run.align, &reference, 10);
    SCOPED_TRACE(testing::Message() << "align 0x" << std::hex << run.align);
    ExpectRect(box, run.expected);
  }
}

}  // namespace
