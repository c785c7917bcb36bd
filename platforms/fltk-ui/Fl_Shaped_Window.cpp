// A borderless window whose outline follows a 1-bit mask, applied at the next draw whenever
// the mask or the window's size changed.
#include "platforms/fltk-ui/Fl_Shaped_Window.hpp"

#include <FL/Fl_Bitmap.H>
#include <FL/x.H>

#include "platforms/host/WindowServices.hpp"

Fl_Shaped_Window::Fl_Shaped_Window(int W, int H, const char* label) : Fl_Window(W, H, label) {
  border(0);
}

Fl_Shaped_Window::Fl_Shaped_Window(int X, int Y, int W, int H, const char* label)
    : Fl_Window(X, Y, W, H, label) {
  border(0);
}

Fl_Shaped_Window::~Fl_Shaped_Window() = default;

void Fl_Shaped_Window::shape(Fl_Bitmap* mask) {
  shape_ = mask;
  changed = 1;
}

void Fl_Shaped_Window::draw() {
  if ((w() != lw || h() != lh || changed) && shape_) {
    lw = w();
    lh = h();
    Host::ShapeMask mask;
    mask.bits = shape_->array;
    mask.width = shape_->w();
    mask.height = shape_->h();
    Host::SetWindowShape(fl_xid(this), mask);
    changed = 0;
  }
  Fl_Window::draw();
}
