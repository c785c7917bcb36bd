// A toolkit callback bound to its user data, for windows that call back on events of their own.
#pragma once

#include <FL/Fl_Widget.H>

struct Callback {
  Fl_Callback* callback = nullptr;
  void* data = nullptr;

  void set(Fl_Callback* cb, void* user_data) {
    callback = cb;
    data = user_data;
  }
  void invoke(Fl_Widget* widget) const {
    if (callback) callback(widget, data);
  }
};
