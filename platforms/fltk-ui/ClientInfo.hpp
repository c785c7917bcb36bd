// The client-status window: the result of the version check (or why the client cannot run)
// and, when the server named one, a button that opens the download page.
#pragma once

#include <string>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>

#include "platforms/fltk-ui/UI_Window.hpp"

class ClientInfo : public UI_Window {
 public:
  ClientInfo(std::string message, std::string download_url);

  virtual void cb_download(Fl_Widget* widget);
  static void _cb_download(Fl_Widget* widget, void* data);

 private:
  Fl_Box text;
  Fl_Button download;
  Fl_Button close;
  std::string download_url;
};
