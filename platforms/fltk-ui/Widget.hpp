// The timer widget: a small borderless window with the current run's length and a start/stop
// button; it can be dragged, opens the menu on a right click and stores its position.
#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>

#include "platforms/fltk-ui/Callback.hpp"
#include "platforms/fltk-ui/Fl_Shaped_Window.hpp"

class Widget : public Fl_Shaped_Window {
 public:
  Widget(int W, int H, const char* label = nullptr);

  int handle(int event) override;
  void show() override;
  virtual void cb_monitor();
  static void _cb_monitor(void* data);

  void monitor();
  // The clock text of a run that has lasted `length`: hours (two digits or more), minutes and
  // seconds; a negative length (the clock set back) shows as zero.
  static std::string clock_text(const boost::posix_time::time_duration& length);
  void save_state();
  void onrightclick(Fl_Callback* callback, void* data) { rightClickCallback.set(callback, data); }
  // Shows a status text (which may name projects and users) as the tooltip, as it reads.
  void status_tooltip(const std::string& text);
  // Declared for a later command; nothing defines or calls them.
  void load_state();
  void draw_overlay();

  Fl_Box text;
  Fl_Button toggle;
  bool ontop = false;
  Callback rightClickCallback;

 private:
  int drag_dx = 0;
  int drag_dy = 0;
};
