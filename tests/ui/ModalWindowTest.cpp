// Modal windows on a real desktop: closing by the title bar, a dialog opened inside another's
// loop, posted work running while a dialog is open, centring and the topmost state; and the
// label-measuring layout helper.
#include <atomic>

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>

#include "platforms/fltk-ui/Fl_Layout.hpp"
#include "platforms/fltk-ui/UI_Window.hpp"
#include "tests/ui/UiTestSupport.hpp"

namespace {

// Every test shares the one desktop that uitest::Desktop::Get() returns. Each test also gets its
// own Observer, a separate X connection that reads windows from the outside, as the window manager
// reports them.
class ModalWindow : public testing::Test {
 protected:
  // Get() returns the same desktop on every call. Only the first call starts it, and that call in
  // practice comes from the observer member's constructor, which runs before SetUp.
  void SetUp() override { uitest::Desktop::Get(); }
  uitest::Observer observer;
};

TEST_F(ModalWindow, TitleBarCloseEndsTheLoopWithZeroAndLeavesItHidden) {
  UI_Window window(0, 0, 300, 120, "Modal one");
  window.end();
  window.screen_center();
  // Standard output is captured for the whole dialog so the open and close records printed inside
  // the modal loop can be searched afterwards.
  testing::internal::CaptureStdout();
  // DriveModal runs the second lambda on a driver thread while showModal's loop runs on this
  // thread. If the script leaves the window shown, DriveModal records a failure and hides it.
  const int result = uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Modal one");
    ASSERT_NE(0u, info.id);
    EXPECT_TRUE(observer.WaitAbove(info.id));
    // The manager's ABOVE state is checked from outside, while on_top() is read from the window
    // itself, on the main thread inside the running modal loop.
    EXPECT_TRUE(uitest::OnMainValue<bool>([&] { return window.on_top(); }));
    // Centred on the 1280 x 1024 screen.
    EXPECT_EQ((1280 - 300) / 2, info.x);
    // Worked numbers: x is (1280 - 300) / 2 = 490 and y is (1024 - 120) / 2 = 452. These are the
    // client area's root coordinates that Observer::Info reports.
    EXPECT_EQ((1024 - 120) / 2, info.y);
    EXPECT_TRUE(TestX::WaitUntil([&] { return observer.ActiveWindow() == info.id; }));
    // The close request goes to the root window, and the manager then asks the dialog to close.
    // That request alone has to end showModal's loop.
    observer.CloseFromTitleBar(info.id);
    EXPECT_TRUE(observer.WaitGone("Modal one"));
  });
  const std::string log = testing::internal::GetCapturedStdout();
  // Nothing set a result, so a title-bar close yields 0.
  EXPECT_EQ(0, result);
  EXPECT_FALSE(window.shown());
  EXPECT_FALSE(window.modal());
  // Both lines are searched for only after the first [DEBUG] record. If there is none, find starts
  // at npos and also returns npos, so both checks fail.
  const size_t open = log.find("[DEBUG]");
  EXPECT_NE(std::string::npos, log.find("Open modal :Modal one\n", open)) << log;
  EXPECT_NE(std::string::npos, log.find("Close modal :Modal one\n", open)) << log;
}

TEST_F(ModalWindow, ResultIsResetAndSetOnlyBySetModalResult) {
  UI_Window window(0, 0, 200, 80, "Modal result");
  Fl_Button ok(10, 10, 60, 25, "Ok");
  window.end();
  // _cb_hide closes the window without setting a result. The 0 from the first run therefore shows
  // that showModal reset the 7.
  ok.callback(UI_Window::_cb_hide, &window);
  window.set_modal_result(7);  // reset by showModal
  int result = uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Modal result");
    // This is the middle of the Ok button, whose box starts at 10,10 and measures 60 x 25: 10 +
    // 60/2 = 40 and 10 + 25/2 = 22.
    uitest::Click(info.x + 40, info.y + 22);
    EXPECT_TRUE(observer.WaitGone("Modal result"));
  });
  EXPECT_EQ(0, result);
  result = uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    observer.WaitFor("Modal result");
    // Setting the result and hiding happen in one turn of the main loop, so the result is in place
    // before the modal loop sees the window hidden.
    uitest::OnMain([&] {
      window.set_modal_result(3);
      window.hide();
    });
  });
  EXPECT_EQ(3, result);
}

TEST_F(ModalWindow, InnerDialogReturnsToAnOuterThatIsStillModalAndAbove) {
  UI_Window outer(0, 0, 400, 200, "Outer dialog");
  outer.end();
  outer.screen_center();
  UI_Window inner(0, 0, 200, 100, "Inner dialog");
  inner.end();
  inner.screen_center();
  // The inner result starts at -1, so reading 0 later shows that the nested showModal really
  // returned.
  std::atomic<int> innerResult{-1};
  std::atomic<bool> innerReturned{false};

  const int result = uitest::DriveModal(outer, [&] { return outer.showModal(); }, [&] {
    const uitest::WindowInfo o = observer.WaitFor("Outer dialog");
    ASSERT_NE(0u, o.id);
    // The inner dialog is opened by work posted to the outer's loop, as a back-end
    // notification would be.
    Fl::awake(
        [](void* data) {
          // The data is the pair built below: the inner window and where its result goes. The
          // callback blocks inside the outer's loop until the inner dialog's own loop ends.
          auto* self = static_cast<std::pair<UI_Window*, std::atomic<int>*>*>(data);
          *self->second = self->first->showModal();
        },
        new std::pair<UI_Window*, std::atomic<int>*>(&inner, &innerResult));
    const uitest::WindowInfo i = observer.WaitFor("Inner dialog");
    ASSERT_NE(0u, i.id);
    EXPECT_TRUE(observer.WaitAbove(i.id));
    // Fl::modal() names the innermost modal window, so while the inner dialog is open it replaces
    // the outer one.
    EXPECT_TRUE(uitest::OnMainValue<bool>([&] { return Fl::modal() == &inner; }));
    observer.CloseFromTitleBar(i.id);
    ASSERT_TRUE(observer.WaitGone("Inner dialog"));
    ASSERT_TRUE(TestX::WaitUntil([&] { return innerResult.load() == 0; }));
    innerReturned = true;
    // The outer one is raised again, still modal, still above, and still waiting.
    EXPECT_TRUE(TestX::WaitUntil([&] {
      // _NET_CLIENT_LIST_STACKING lists managed windows from bottom to top, so the last id is the
      // topmost one.
      const std::vector<unsigned long> stack = observer.Stacking();
      return !stack.empty() && stack.back() == o.id;
    }));
    EXPECT_TRUE(observer.WaitAbove(o.id));
    EXPECT_TRUE(uitest::OnMainValue<bool>([&] { return Fl::modal() == &outer; }));
    EXPECT_TRUE(uitest::OnMainValue<bool>([&] { return outer.shown() && outer.modal(); }));
    observer.CloseFromTitleBar(o.id);
    EXPECT_TRUE(observer.WaitGone("Outer dialog"));
  });
  EXPECT_TRUE(innerReturned);
  EXPECT_EQ(0, result);
  // After both loops have ended, no window is modal any more.
  EXPECT_EQ(nullptr, Fl::modal());
}

TEST_F(ModalWindow, PostedWorkRunsInsideTheDialogsLoop) {
  UI_Window window(0, 0, 200, 80, "Posted work");
  window.end();
  std::atomic<int> ranInsideLoop{0};
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    observer.WaitFor("Posted work");
    // Each OnMain waits until its work has run on the main thread. The three runs therefore happen
    // in turn, and all of them before the hide that follows.
    for (int i = 0; i < 3; ++i) {
      uitest::OnMain([&] {
        // Only runs that see this dialog as the modal, shown window are counted, which is to say
        // runs inside its loop.
        if (Fl::modal() == &window && window.shown()) ++ranInsideLoop;
      });
    }
    uitest::OnMain([&] { window.hide(); });
  });
  EXPECT_EQ(3, ranInsideLoop.load());
}

TEST_F(ModalWindow, OnTopChangesTheStateWhileShown) {
  UI_Window window(0, 0, 200, 80, "Layer change");
  window.end();
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Layer change");
    ASSERT_TRUE(observer.WaitAbove(info.id));
    // The manager updates _NET_WM_STATE on its own schedule, so each change is polled for rather
    // than read once.
    uitest::OnMain([&] { window.on_top(false); });
    EXPECT_TRUE(TestX::WaitUntil([&] { return !observer.Info(info.id).Has("_NET_WM_STATE_ABOVE"); }));
    uitest::OnMain([&] { window.on_top(true); });
    EXPECT_TRUE(TestX::WaitUntil([&] { return observer.Info(info.id).Has("_NET_WM_STATE_ABOVE"); }));
    uitest::OnMain([&] { window.hide(); });
  });
}

TEST_F(ModalWindow, ScreenCenterOfAWindowLargerThanTheScreenIsNegative) {
  // Built with a size only, then centred by integer division, which truncates toward zero.
  UI_Window window(1500, 1101, "Too large");
  window.end();
  window.screen_center();
  EXPECT_EQ((1280 - 1500) / 2, window.x());  // -110
  EXPECT_EQ((1024 - 1101) / 2, window.y());  // -38, truncated toward zero
  // Centring moves the window. It does not shrink it to fit the screen.
  EXPECT_EQ(1500, window.w());
}

TEST_F(ModalWindow, ResizeMeasuresTheLabel) {
  Fl_Window window(0, 0, 400, 300);
  Fl_Button empty(10, 10, 50, 50);
  Fl_Button labelled(10, 80, 50, 50, "Continue Timing");
  window.end();
  // With no label the widget becomes 2 x 8 by 2 x 4, that is 16 x 8, and its position stays where
  // it was.
  Fl_Layout::resize(&empty, 8, 4);
  EXPECT_EQ(16, empty.w());
  EXPECT_EQ(8, empty.h());
  EXPECT_EQ(10, empty.x());
  int w = 0, h = 0;
  labelled.measure_label(w, h);
  // The label must be wider than the old 50 pixels, so the resize below is seen to grow the button
  // rather than leave it unchanged.
  ASSERT_GT(w, 50);
  Fl_Layout::resize(&labelled, 8, 4);
  EXPECT_EQ(w + 16, labelled.w());
  EXPECT_EQ(h + 8, labelled.h());
  EXPECT_EQ(80, labelled.y());
}

}  // namespace
