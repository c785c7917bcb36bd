// The base of every dialog: a double-buffered window, centred on the screen, kept above the
// other windows while open and shown modally in a nested event loop of the main thread.
#pragma once

#include <FL/Fl_Double_Window.H>

class UI_Window : public Fl_Double_Window {
 public:
  UI_Window(int W, int H, const char* label = nullptr);
  UI_Window(int X, int Y, int W, int H, const char* label = nullptr);

  void screen_center();
  void show() override;
  void on_top(bool value);
  bool on_top() const { return ontop; }
  // Whether showing the window takes the keyboard focus (the default): a window the program
  // opens by itself, not at the user's request, leaves it with the window the user works in
  // and is shown above it; a click on it focuses it as any window.
  void takes_focus(bool value) { takesfocus = value; }
  bool takes_focus() const { return takesfocus; }
  // Ten turns of the event loop without waiting, so changes are drawn before a blocking call.
  void update();
  int showModal();
  void set_modal_result(int result) { modal_result = result; }

  virtual void cb_hide(Fl_Widget* widget);
  static void _cb_hide(Fl_Widget* widget, void* data);

 private:
  void apply_on_top();

  bool ontop = false;
  bool takesfocus = true;
  int modal_result = 0;
};
