// The idle prompt: how long the user was idle, whether to remove that time from the project,
// and whether to pause or continue timing; the answer goes to the back end's idle callback.
#pragma once

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "backend/Vantrell/Platform.hpp"
#include "platforms/fltk-ui/UI_Window.hpp"

class IdlePrompt : public UI_Window {
 public:
  IdlePrompt(boost::posix_time::time_duration elapsed,
             Vantrell::Platform::IdleCallback callback);

  virtual void cb_pause(Fl_Widget* widget);
  virtual void cb_continue(Fl_Widget* widget);
  static void _cb_pause(Fl_Widget* widget, void* data);
  static void _cb_continue(Fl_Widget* widget, void* data);

 private:
  Fl_Box message;
  Fl_Box notes;
  Fl_Check_Button remove;
  Fl_Button pause;
  Fl_Button cont;
  Vantrell::Platform::IdleCallback callback;
};
