// The idle prompt: the question with the idle duration, the check box that removes the idle
// time, and the two answers, laid out from their labels.
#include "platforms/fltk-ui/IdlePrompt.hpp"

#include <string>

#include "backend/Log.hpp"
#include "backend/Utility.hpp"
#include "backend/Vantrell/Strings.hpp"
#include "platforms/fltk-ui/Fl_Layout.hpp"
#include "platforms/fltk-ui/Labels.hpp"

IdlePrompt::IdlePrompt(boost::posix_time::time_duration elapsed,
                       Vantrell::Platform::IdleCallback callback)
    : UI_Window(0, 0, 465, 185, Language::SIdlePromptTitle()),
      message(20, 15, 445, 55),
      notes(20, 55, 445, 55),
      remove(20, 105, 425, 25),
      pause(320, 140, 60, 25, Language::SIdlePause()),
      cont(390, 140, 60, 25, Language::SIdleContinue()),
      callback(callback) {
  end();
  const std::string duration = Utility::ConvertDurationToText(elapsed);
  LOG_DEBUG("Idle for " << duration);
  screen_center();

  pause.callback(_cb_pause, this);
  cont.callback(_cb_continue, this);

  Fl_Layout::resize(&cont, 8, 4);
  Fl_Layout::resize(&pause, 8, 4);
  Fl_Layout::align(&cont, FL_ALIGN_BOTTOM | FL_ALIGN_RIGHT, 20, nullptr);
  Fl_Layout::flow(&pause, FL_ALIGN_TOP | Fl_Layout::FLOW_LEFT, &cont, 10);

  message.align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
  message.labelfont(FL_HELVETICA_BOLD);
  message.box(FL_NO_BOX);
  message.copy_label(
      FLTK::escape_label(Language::SYouveBeenIdleFor(duration.c_str())).c_str());

  notes.align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
  notes.box(FL_NO_BOX);
  notes.copy_label(Language::SIdleNotes());
  notes.deactivate();

  remove.copy_label(FLTK::escape_label(Language::SRemoveLastIdle(duration.c_str())).c_str());
  remove.value(1);

  on_top(true);
  // It opens because input came back, most often while the user types elsewhere: those keys
  // stay there instead of flipping the check box or pressing a button unseen.
  takes_focus(false);
}

void IdlePrompt::cb_pause(Fl_Widget*) {
  const bool keepIdle = !remove.value();
  callback(keepIdle, true);
  hide();
}

void IdlePrompt::cb_continue(Fl_Widget*) {
  const bool keepIdle = !remove.value();
  callback(keepIdle, false);
  hide();
}

void IdlePrompt::_cb_pause(Fl_Widget* widget, void* data) {
  static_cast<IdlePrompt*>(data)->cb_pause(widget);
}

void IdlePrompt::_cb_continue(Fl_Widget* widget, void* data) {
  static_cast<IdlePrompt*>(data)->cb_continue(widget);
}
