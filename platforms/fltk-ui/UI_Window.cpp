// Dialog windows: centring, foreground and topmost through the host layer, and the nested
// event loop that makes a window modal.
#include "platforms/fltk-ui/UI_Window.hpp"

#include <FL/Fl.H>
#include <FL/x.H>

#include "backend/Log.hpp"
#include "platforms/host/WindowServices.hpp"

UI_Window::UI_Window(int W, int H, const char* label) : Fl_Double_Window(W, H, label) {}

UI_Window::UI_Window(int X, int Y, int W, int H, const char* label)
    : Fl_Double_Window(X, Y, W, H, label) {}

void UI_Window::screen_center() {
  position((Fl::w() - w()) / 2, (Fl::h() - h()) / 2);
}

void UI_Window::show() {
  const bool first_show = !shown();
  if (first_show && !takesfocus) {
    fl_open_display();
    Host::LeaveFocusWhenMapped(fl_display, 0);
  }
  Fl_Double_Window::show();
  if (!shown()) return;
  if (first_show && !takesfocus) Host::LeaveFocusWhenMapped(fl_display, fl_xid(this));
  // The host layer talks to the server on a connection of its own: the window must exist
  // there (and its map request be on its way) before the manager is asked about it.
  if (first_show) Fl::flush();
  // The layer first: the sooner the state is in the window's property, the likelier the
  // manager reads it when it takes the window over, so the window never shows below others.
  apply_on_top();
  if (takesfocus) Host::BringToForeground(fl_xid(this));
}

void UI_Window::on_top(bool value) {
  ontop = value;
  if (shown()) apply_on_top();
}

void UI_Window::apply_on_top() {
  Host::SetTopmost(fl_xid(this), ontop);
}

void UI_Window::update() {
  for (int i = 0; i < 10; ++i) Fl::wait(0.0);
}

int UI_Window::showModal() {
  modal_result = 0;
  Fl_Window* const grab = Fl::grab();
  Fl_Window* const outer = Fl::modal();
  set_modal();
  on_top(true);
  show();
  LOG_DEBUG("Open modal :" << (label() ? label() : ""));
  while (shown()) Fl::wait();
  LOG_DEBUG("Close modal :" << (label() ? label() : ""));
  set_non_modal();
  clear_flag(MODAL);  // the toolkit's set_non_modal leaves the modal mark
  if (grab) Fl::grab(grab);
  if (outer) outer->show();
  return modal_result;
}

void UI_Window::cb_hide(Fl_Widget*) { hide(); }

void UI_Window::_cb_hide(Fl_Widget* widget, void* data) {
  static_cast<UI_Window*>(data)->cb_hide(widget);
}
