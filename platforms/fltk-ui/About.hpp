// The About window: the product's version text and an Ok button.
#pragma once

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>

#include "platforms/fltk-ui/UI_Window.hpp"

class About : public UI_Window {
 public:
  About();

 private:
  Fl_Box text;
  Fl_Button close;
};
