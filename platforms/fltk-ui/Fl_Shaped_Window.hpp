// A borderless toolkit window whose outline can follow a 1-bit mask; without a mask it is a
// plain rectangle.
#pragma once

#include <FL/Fl_Window.H>

class Fl_Bitmap;

class Fl_Shaped_Window : public Fl_Window {
 public:
  Fl_Shaped_Window(int W, int H, const char* label = nullptr);
  Fl_Shaped_Window(int X, int Y, int W, int H, const char* label = nullptr);
  ~Fl_Shaped_Window() override;

  // The mask is not copied: it must live as long as the window uses it.
  void shape(Fl_Bitmap* mask);
  Fl_Bitmap* shape() const { return shape_; }

 protected:
  void draw() override;

 private:
  Fl_Bitmap* shape_ = nullptr;
  int lw = 0;
  int lh = 0;
  int changed = 0;
};
