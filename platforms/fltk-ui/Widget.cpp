// The timer widget: the run's length once a second while tracking, dragging with the left
// button, the menu on a right click, and its position stored in the settings.
#include "platforms/fltk-ui/Widget.hpp"

#include <cstdio>

#include <FL/Fl.H>
#include <boost/property_tree/ptree.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Configuration.hpp"
#include "platforms/fltk-ui/Labels.hpp"

// The text box and toggle button are built as children; end() then closes the window's group so
// later widgets are not added to it.
Widget::Widget(int W, int H, const char* label)
    : Fl_Shaped_Window(W, H, label), text(35, 5, 60, 25, "--:--"), toggle(5, 5, 25, 25, ">") {
  end();
}

void Widget::show() { Fl_Shaped_Window::show(); }

void Widget::status_tooltip(const std::string& status) {
  copy_tooltip(FLTK::escape_label(status).c_str());
}

void Widget::monitor() {
  LOG_DEBUG("monitor");
  cb_monitor();
}

// While shown and tracking, this re-arms itself every second. Once tracking stops or the window is
// hidden, the chain ends and only another call restarts it.
void Widget::cb_monitor() {
  if (!shown()) return;
  if (!Vantrell::Backend::Instance().isTracking()) {
    text.label("--:--");
    return;
  }
  text.copy_label(clock_text(Vantrell::Backend::Instance().TrackedProjectDuration()).c_str());
  Fl::add_timeout(1.0, _cb_monitor, this);
}

std::string Widget::clock_text(const boost::posix_time::time_duration& length) {
  // Special durations also show zero. For example, 3725 seconds gives "01:02:05", and 100 hours
  // gives "100:00:00", since %02 is only a minimum width.
  const long long total =
      length.is_special() || length.total_seconds() < 0 ? 0 : length.total_seconds();
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                total % 60);
  return clock;
}

void Widget::_cb_monitor(void* data) { static_cast<Widget*>(data)->cb_monitor(); }

void Widget::save_state() {
  // Reads the whole configuration, changes the three widget keys, and writes it back as local
  // settings.
  boost::property_tree::ptree config = Vantrell::Configuration::Get();
  config.put("client.widget.x", x());
  config.put("client.widget.y", y());
  config.put("client.widget.shown", shown() ? "true" : "false");
  Vantrell::Configuration::SetLocal(config);
}

int Widget::handle(int event) {
  // Read before the base handler runs.
  const bool ctrl = (Fl::event_state() & FL_CTRL) != 0;
  const int result = Fl_Shaped_Window::handle(event);
  const int button = Fl::event_button();
  switch (event) {
    case FL_PUSH:
      if (button == FL_LEFT_MOUSE && !ctrl) {
        // The offset is the window origin minus the pointer: a window at x 100 grabbed at 130
        // gives -30, so a pointer at 200 puts it at 170.
        drag_dx = x() - Fl::event_x_root();
        drag_dy = y() - Fl::event_y_root();
        return result;
      }
      if (button == FL_RIGHT_MOUSE) {
        rightClickCallback.invoke(this);
        return 1;
      }
      return result;
    case FL_DRAG:
      if (button == FL_LEFT_MOUSE && !ctrl) {
        position(drag_dx + Fl::event_x_root(), drag_dy + Fl::event_y_root());
        redraw();
        return 1;
      }
      return result;
    case FL_RELEASE:
      if (button == FL_LEFT_MOUSE && !ctrl) {
        // Ending a plain left drag stores the new position.
        show();
        save_state();
        return 1;
      }
      return result;
    default:
      return result;
  }
}
