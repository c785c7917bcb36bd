// The idle prompt on the desktop: its texts for several durations, its laid-out buttons, the
// four answers with the check box set and cleared, and the title-bar close that answers
// nothing.
#include <vector>

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Check_Button.H>

#include "platforms/fltk-ui/IdlePrompt.hpp"
#include "tests/ui/UiTestSupport.hpp"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;

// The values are used as child indices, so they follow the order of the prompt's widgets: message,
// notes, the remove check box, then Pause and Continue.
enum Child { kMessage, kNotes, kRemove, kPause, kCont };

// The two flags the idle callback receives; operator== lets EXPECT_EQ compare a whole answer.
struct Answer {
  bool keepIdle;
  bool stopTracking;
  bool operator==(const Answer& o) const {
    return keepIdle == o.keepIdle && stopTracking == o.stopTracking;
  }
};

class IdlePromptWindow : public testing::Test {
 protected:
  void SetUp() override { uitest::Desktop::Get(); }
  // Each call appends one Answer, so a test can check that a click answered exactly once. The
  // callback captures this, so no prompt may outlive the fixture.
  Vantrell::Platform::IdleCallback Recorder() {
    return [this](bool keep, bool stop) { answers.push_back(Answer{keep, stop}); };
  }
  uitest::Observer observer;
  std::vector<Answer> answers;
};

TEST_F(IdlePromptWindow, TextsCarryTheDurationInWords) {
  struct Case {
    boost::posix_time::time_duration elapsed;
    const char* words;
  };
  // Seconds are dropped once there are minutes (16m55s gives "16 minutes", 1h2m5s gives "1 hours,
  // 2 minutes"). They are kept only when they stand alone, and an hour with no minutes shows as "3
  // hours".
  const Case cases[] = {
      {minutes(16) + seconds(55), "16 minutes"},
      {hours(1) + minutes(2) + seconds(5), "1 hours, 2 minutes"},
      {seconds(42), "42 seconds"},
      {hours(3), "3 hours"},
  };
  for (const Case& c : cases) {
    IdlePrompt prompt(c.elapsed, Recorder());
    const std::string words = c.words;
    EXPECT_EQ("You've been idle for " + words + ". Do you wish to pause or continue timing?",
              prompt.child(kMessage)->label());
    EXPECT_EQ("Remove last " + words + " from project.", prompt.child(kRemove)->label());
  }
}

TEST_F(IdlePromptWindow, LayoutFromTheLabels) {
  IdlePrompt prompt(minutes(20), Recorder());
  EXPECT_STREQ("Vantrell Idle Confirmation", prompt.label());
  EXPECT_EQ(465, prompt.w());
  EXPECT_EQ(185, prompt.h());
  // Centred on the 1280 by 1024 test screen: (1280 - 465) / 2 = 407 and (1024 - 185) / 2 = 419.
  EXPECT_EQ((1280 - 465) / 2, prompt.x());
  EXPECT_EQ((1024 - 185) / 2, prompt.y());
  EXPECT_TRUE(prompt.on_top());
  Fl_Widget* pause = prompt.child(kPause);
  Fl_Widget* cont = prompt.child(kCont);
  for (Fl_Widget* button : {pause, cont}) {
    int w = 0, h = 0;
    button->measure_label(w, h);
    // Each button is its measured label plus 8 pixels of padding on each side and 4 above and
    // below.
    EXPECT_EQ(w + 16, button->w()) << button->label();
    EXPECT_EQ(h + 8, button->h()) << button->label();
  }
  // Continue sits 20 pixels in from the right and bottom edges, and Pause sits 10 pixels to its
  // left on the same row.
  EXPECT_EQ(465 - 20 - cont->w(), cont->x());
  EXPECT_EQ(185 - 20 - cont->h(), cont->y());
  EXPECT_EQ(cont->y(), pause->y());
  EXPECT_EQ(cont->x() - 10 - pause->w(), pause->x());
  // The texts never overlap the buttons' row and keep their boxes whatever their length.
  EXPECT_EQ(445, prompt.child(kMessage)->w());
  EXPECT_EQ(55, prompt.child(kNotes)->h());
  EXPECT_FALSE(prompt.child(kNotes)->active());
  // The remove box starts checked, so the default answer drops the idle time.
  EXPECT_EQ(1, static_cast<Fl_Check_Button*>(prompt.child(kRemove))->value());
  EXPECT_EQ(FL_HELVETICA_BOLD, prompt.child(kMessage)->labelfont());
}

TEST_F(IdlePromptWindow, TheFourAnswersByRealClicks) {
  struct Case {
    bool clearBox;
    Child button;
    Answer expected;
  };
  // A checked box gives keepIdle false and a cleared one gives true. Pause sets stopTracking and
  // Continue leaves it false.
  const Case cases[] = {
      {false, kCont, {false, false}},
      {false, kPause, {false, true}},
      {true, kCont, {true, false}},
      {true, kPause, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cleared " << c.clearBox << " button " << c.button);
    answers.clear();
    IdlePrompt prompt(minutes(16) + seconds(55), Recorder());
    uitest::DriveModal(prompt, [&] { return prompt.showModal(); }, [&] {
      const uitest::WindowInfo info = observer.WaitFor("Vantrell Idle Confirmation");
      ASSERT_NE(0u, info.id);
      EXPECT_TRUE(observer.WaitAbove(info.id));
      if (c.clearBox) {
        // The box itself, at the left of the check button.
        uitest::Click(info.x + 20 + 10, info.y + 105 + 12);
        // The value is read on the toolkit's thread. The test waits for 0 before pressing a
        // button, so the answer is given with the box cleared.
        EXPECT_TRUE(TestX::WaitUntil([&] {
          return uitest::OnMainValue<int>([&] {
                   return static_cast<Fl_Check_Button*>(prompt.child(kRemove))->value();
                 }) == 0;
        }));
      }
      uitest::ClickWidget(info, prompt.child(c.button));
      EXPECT_TRUE(observer.WaitGone("Vantrell Idle Confirmation"));
    });
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(c.expected, answers[0]);
  }
}

TEST_F(IdlePromptWindow, TheCallbackRunsWhileThePromptIsStillShown) {
  IdlePrompt* self = nullptr;
  bool shownDuringCallback = false;
  // The lambda cannot name prompt before it exists, so self is filled in afterwards. The callback
  // reads shown() to prove it runs before the window is hidden.
  IdlePrompt prompt(minutes(5), [&](bool, bool) { shownDuringCallback = self->shown(); });
  self = &prompt;
  uitest::DriveModal(prompt, [&] { return prompt.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Vantrell Idle Confirmation");
    uitest::ClickWidget(info, prompt.child(kCont));
    EXPECT_TRUE(observer.WaitGone("Vantrell Idle Confirmation"));
  });
  EXPECT_TRUE(shownDuringCallback);
}

TEST_F(IdlePromptWindow, StaysAboveAWindowActivatedAfterIt) {
  IdlePrompt prompt(minutes(5), Recorder());
  uitest::DriveModal(prompt, [&] { return prompt.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Vantrell Idle Confirmation");
    ASSERT_NE(0u, info.id);
    ASSERT_TRUE(observer.WaitAbove(info.id));
    const unsigned long other = observer.OpenOtherWindow("Another program");
    EXPECT_TRUE(TestX::WaitUntil([&] { return observer.ActiveWindow() == other; }));
    // The last entry of the stacking order is the topmost window, so the prompt must come back
    // above the window that was just activated.
    EXPECT_TRUE(TestX::WaitUntil([&] {
      const std::vector<unsigned long> stack = observer.Stacking();
      return !stack.empty() && stack.back() == info.id;
    }));
    uitest::ClickWidget(info, prompt.child(kPause));
    EXPECT_TRUE(observer.WaitGone("Vantrell Idle Confirmation"));
  });
  EXPECT_EQ(1u, answers.size());
}

TEST_F(IdlePromptWindow, TitleBarCloseAnswersNothing) {
  IdlePrompt prompt(minutes(30), Recorder());
  const int result = uitest::DriveModal(prompt, [&] { return prompt.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Vantrell Idle Confirmation");
    ASSERT_NE(0u, info.id);
    observer.CloseFromTitleBar(info.id);
    EXPECT_TRUE(observer.WaitGone("Vantrell Idle Confirmation"));
  });
  // DriveModal passes on showModal's result. A title-bar close returns 0 and calls the callback
  // never.
  EXPECT_EQ(0, result);
  EXPECT_TRUE(answers.empty());
}

}  // namespace
