// The sign-in window: e-mail address and password, the back end's password sign-in, the
// failure in red, and a link to the web site's password-reset page.
#pragma once

#include <string>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Secret_Input.H>

#include "platforms/fltk-ui/UI_Window.hpp"

class SignOn : public UI_Window {
 public:
  SignOn();
  ~SignOn() override;
  // However the window closes (a button, the title bar), the typed password goes with it.
  void hide() override;

 private:
  virtual void cb_forgotPassword(Fl_Widget* widget);
  virtual void cb_login(Fl_Widget* widget);
  static void _cb_forgotPassword(Fl_Widget* widget, void* data);
  static void _cb_login(Fl_Widget* widget, void* data);
  void show_error(std::string error);
  void other_failure(const char* what);
  // Overwrites the typed password in the input, and the copy it keeps for undo.
  void forget_password();

  Fl_Input email;
  Fl_Secret_Input password;
  Fl_Button login;
  Fl_Button cancel;
  Fl_Box message;
  Fl_Button forgotPassword;
};
