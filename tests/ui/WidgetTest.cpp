// The timer widget with the real back end on a simulated clock: its clock text while not
// tracking and for long runs, dragging (also with Ctrl held) and the stored position; the
// shaped window's outline as the X server keeps it; the named bells of the beep kinds.
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Bitmap.H>
#include <FL/fl_ask.H>

#include "backend/Vantrell/Clock.hpp"
#include "platforms/fltk-ui/Beep.hpp"
#include "platforms/fltk-ui/Widget.hpp"
#include "platforms/host/WindowServices.hpp"
#include "tests/support/SimulatedClock.hpp"
#include "tests/ui/BackendFixture.hpp"
// Last: it brings Xlib, whose macros (Status, Bool) clash with our names.
#include <FL/x.H>

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;

const boost::posix_time::ptime kStart(boost::gregorian::date(2013, 1, 24),
                                      hours(10) + minutes(7) + seconds(30));

class TimerWidget : public uitest::BackendTest {
 protected:
  void SetUp() override {
    uitest::BackendTest::SetUp();
    Vantrell::Clock::Set(clock);
    // The user keeps working, so no run ends as idle however far the clock jumps.
    platform->SetActivityScript([](bool& mouse, bool& keyboard) { mouse = keyboard = true; });
  }
  void TearDown() override {
    uitest::BackendTest::TearDown();
    Vantrell::Clock::Set(nullptr);
  }
  std::string ClockText() { return widget.text.label() ? widget.text.label() : ""; }

  std::shared_ptr<Testing::SimulatedClock> clock =
      std::make_shared<Testing::SimulatedClock>(kStart);
  Widget widget{100, 35};
};

TEST_F(TimerWidget, NotTrackingShowsDashesAndKeepsNoTimer) {
  StartSignedIn();
  EXPECT_STREQ(">", widget.toggle.label());
  widget.position(300, 300);
  widget.show();
  widget.monitor();
  EXPECT_EQ("--:--", ClockText());
  EXPECT_FALSE(Fl::has_timeout(Widget::_cb_monitor, &widget));
  widget.hide();
}

TEST(TimerWidgetClock, RunLengthsAsText) {
  const struct {
    boost::posix_time::time_duration length;
    const char* text;
  } cases[] = {
      {seconds(0), "00:00:00"},
      {hours(1) + minutes(2) + seconds(3), "01:02:03"},
      {hours(100), "100:00:00"},
      {hours(1000) + seconds(59), "1000:00:59"},
      {seconds(-5), "00:00:00"},
      {boost::posix_time::time_duration(boost::posix_time::not_a_date_time), "00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, Widget::clock_text(c.length)) << boost::posix_time::to_simple_string(c.length);
  }
}

TEST_F(TimerWidget, ClockFollowsTheRunLength) {
  StartSignedIn();
  Back().StartTracking(1);
  ASSERT_TRUE(uitest::PumpUntil([&] { return Back().isTracking(); }));
  ASSERT_TRUE(clock->Settle());  // the run has begun at kStart
  widget.position(300, 300);
  widget.show();
  // Time moves pass by pass: a jump would read as a suspended machine, which ends the run.
  ASSERT_TRUE(clock->AdvanceTo(kStart + hours(1) + minutes(2) + seconds(3)));
  widget.monitor();
  EXPECT_EQ("01:02:03", ClockText());
  EXPECT_TRUE(Fl::has_timeout(Widget::_cb_monitor, &widget));
  // The next step comes from the toolkit's one-second timer.
  ASSERT_TRUE(clock->AdvanceTo(kStart + hours(1) + minutes(2) + seconds(9)));
  EXPECT_TRUE(uitest::PumpUntil([&] { return ClockText() == "01:02:09"; }));
  Back().StopTracking();
  EXPECT_TRUE(uitest::PumpUntil([&] { return ClockText() == "--:--"; }));
  EXPECT_FALSE(Fl::has_timeout(Widget::_cb_monitor, &widget));
  widget.hide();
}

TEST_F(TimerWidget, DragMovesItAndTheReleaseStoresThePosition) {
  StartSignedIn();
  widget.position(200, 150);
  widget.show();
  Fl::flush();
  const unsigned long id = fl_xid(&widget);
  ASSERT_TRUE(uitest::PumpUntil([&] { return observer->Info(id).viewable; }));
  ASSERT_TRUE(uitest::PumpUntil([&] { return observer->Info(id).x == 200; }));
  const uitest::WindowInfo before = observer->Info(id);

  // With Ctrl held the widget stays, and nothing is stored.
  std::atomic<bool> ctrlDragged{false};
  std::thread ctrlDrag([&] {
    uitest::Drag(before.x + 60, before.y + 17, before.x + 160, before.y + 97, true);
    ctrlDragged = true;
  });
  EXPECT_TRUE(uitest::PumpUntil([&] { return ctrlDragged.load(); }));
  ctrlDrag.join();
  uitest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(before.x, observer->Info(id).x);
  EXPECT_EQ(before.y, observer->Info(id).y);
  EXPECT_FALSE(uitest::StoredSettings().get_optional<std::string>("client.widget.x"));

  std::atomic<bool> dragged{false};
  std::thread drag([&] {
    uitest::Drag(before.x + 60, before.y + 17, before.x + 160, before.y + 97);
    dragged = true;
  });
  EXPECT_TRUE(uitest::PumpUntil([&] { return dragged.load(); }));
  drag.join();
  EXPECT_TRUE(uitest::PumpUntil([&] {
    return uitest::StoredSettings().get_optional<std::string>("client.widget.x").has_value();
  }));
  const uitest::WindowInfo after = observer->Info(id);
  EXPECT_EQ(before.x + 100, after.x);
  EXPECT_EQ(before.y + 80, after.y);
  const boost::property_tree::ptree stored = uitest::StoredSettings();
  EXPECT_EQ(std::to_string(widget.x()), stored.get<std::string>("client.widget.x", ""));
  EXPECT_EQ(std::to_string(widget.y()), stored.get<std::string>("client.widget.y", ""));
  EXPECT_EQ(after.x, widget.x());
  EXPECT_EQ("true", stored.get<std::string>("client.widget.shown", ""));
  widget.hide();
}

TEST_F(TimerWidget, RightClickCallsTheMenuCallback) {
  StartSignedIn();
  int calls = 0;
  Fl_Widget* from = nullptr;
  struct Hit {
    int* calls;
    Fl_Widget** from;
  } hit{&calls, &from};
  widget.onrightclick(
      [](Fl_Widget* w, void* data) {
        auto* h = static_cast<Hit*>(data);
        ++*h->calls;
        *h->from = w;
      },
      &hit);
  widget.position(400, 400);
  widget.show();
  Fl::flush();
  const unsigned long id = fl_xid(&widget);
  ASSERT_TRUE(uitest::PumpUntil([&] { return observer->Info(id).viewable; }));
  const uitest::WindowInfo info = observer->Info(id);
  std::atomic<bool> clicked{false};
  std::thread click([&] {
    uitest::Click(info.x + 60, info.y + 17, 3);
    clicked = true;
  });
  EXPECT_TRUE(uitest::PumpUntil([&] { return clicked && calls == 1; }));
  click.join();
  EXPECT_EQ(&widget, from);
  widget.hide();
}

class ShapedWindow : public testing::Test {
 protected:
  void SetUp() override { uitest::Desktop::Get(); }
  uitest::Observer observer;
};

// Covered pixels of a set of rectangles.
std::vector<std::vector<bool>> Coverage(const std::vector<uitest::Observer::Rect>& rects, int w,
                                        int h) {
  std::vector<std::vector<bool>> covered(h, std::vector<bool>(w, false));
  for (const auto& r : rects)
    for (int y = r.y; y < r.y + r.height && y < h; ++y)
      for (int x = r.x; x < r.x + r.width && x < w; ++x) covered[y][x] = true;
  return covered;
}

TEST_F(ShapedWindow, MaskRunsInChunksOfTwoThousand) {
  std::vector<unsigned char> full(2 * 16, 0xff);
  const auto square = Host::MaskRegionChunks(Host::ShapeMask{full.data(), 16, 16});
  ASSERT_EQ(1u, square.size());
  ASSERT_EQ(16u, square[0].size());
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(0, square[0][y].x);
    EXPECT_EQ(y, square[0][y].y);
    EXPECT_EQ(16, square[0][y].width);
    EXPECT_EQ(1, square[0][y].height);
  }
  // 2001 separate pixels in one row: every other bit of 4002.
  std::vector<unsigned char> dotted((4002 + 7) / 8, 0x55);
  const auto dots = Host::MaskRegionChunks(Host::ShapeMask{dotted.data(), 4002, 1});
  ASSERT_EQ(2u, dots.size());
  EXPECT_EQ(2000u, dots[0].size());
  EXPECT_EQ(1u, dots[1].size());
  EXPECT_EQ(4000, dots[1][0].x);
  std::vector<unsigned char> empty(2 * 4, 0);
  EXPECT_TRUE(Host::MaskRegionChunks(Host::ShapeMask{empty.data(), 16, 4}).empty());
  EXPECT_TRUE(Host::MaskRegionChunks(Host::ShapeMask{full.data(), 16, 0}).empty());
}

TEST_F(ShapedWindow, TheServerKeepsTheMasksOutline) {
  // A 16 x 16 square, and a ring: row y has bits set except in the middle for rows 4 to 11.
  std::vector<unsigned char> square(2 * 16, 0xff);
  std::vector<unsigned char> ring(2 * 16, 0xff);
  for (int y = 4; y < 12; ++y) ring[2 * y] = 0x0f, ring[2 * y + 1] = 0xf0;
  Fl_Bitmap squareMask(square.data(), 16, 16);
  Fl_Bitmap ringMask(ring.data(), 16, 16);
  Fl_Shaped_Window window(100, 100, 16, 16);
  window.end();
  EXPECT_EQ(nullptr, window.shape());
  window.shape(&squareMask);
  EXPECT_EQ(&squareMask, window.shape());
  window.show();
  Fl::flush();  // the window exists on the server before the test looks at it
  const unsigned long id = fl_xid(&window);
  ASSERT_TRUE(uitest::PumpUntil([&] { return observer.ShapeRectangles(id).size() >= 1 &&
                                             observer.Info(id).viewable; }));
  auto covered = Coverage(observer.ShapeRectangles(id), 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_TRUE(covered[y][x]) << x << "," << y;

  window.shape(&ringMask);
  window.redraw();
  ASSERT_TRUE(uitest::PumpUntil([&] { return observer.ShapeRectangles(id).size() > 1; }));
  covered = Coverage(observer.ShapeRectangles(id), 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool inside = !(y >= 4 && y < 12 && x >= 4 && x < 12);
      EXPECT_EQ(inside, covered[y][x]) << x << "," << y;
    }
  window.hide();
}

TEST_F(ShapedWindow, TwoThousandAndOnePixelsAreJoined) {
  std::vector<unsigned char> dotted((4002 + 7) / 8, 0x55);
  Fl_Bitmap mask(dotted.data(), 4002, 1);
  Fl_Shaped_Window window(0, 0, 1000, 20);
  window.end();
  window.shape(&mask);
  window.show();
  Fl::flush();  // the window exists on the server before the test looks at it
  const unsigned long id = fl_xid(&window);
  // The window is narrower than the mask: the server clips nothing of the outline itself.
  ASSERT_TRUE(uitest::PumpUntil([&] { return observer.ShapeRectangles(id).size() == 2001; }));
  const auto rects = observer.ShapeRectangles(id);
  EXPECT_EQ(0, rects.front().x);
  EXPECT_EQ(4000, rects.back().x);
  window.hide();
}

TEST_F(ShapedWindow, RebuiltAfterAResizeNotOnARedrawAtTheSameSize) {
  std::vector<unsigned char> ring(2 * 16, 0xff);
  for (int y = 4; y < 12; ++y) ring[2 * y] = 0x0f, ring[2 * y + 1] = 0xf0;
  Fl_Bitmap mask(ring.data(), 16, 16);
  Fl_Shaped_Window window(200, 200, 16, 16);
  window.end();
  window.shape(&mask);
  window.show();
  Fl::flush();  // the window exists on the server before the test looks at it
  const unsigned long id = fl_xid(&window);
  ASSERT_TRUE(uitest::PumpUntil([&] { return observer.ShapeRectangles(id).size() > 1; }));
  // Made rectangular from outside: a redraw at the same size leaves it so...
  Host::ClearWindowShape(id);
  ASSERT_TRUE(uitest::PumpUntil([&] { return observer.ShapeRectangles(id).size() == 1; }));
  window.redraw();
  uitest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(1u, observer.ShapeRectangles(id).size());
  // ...and a new size builds the outline again at the next draw.
  window.size(16, 17);
  window.redraw();
  EXPECT_TRUE(uitest::PumpUntil([&] { return observer.ShapeRectangles(id).size() > 1; }));
  window.hide();
}

TEST(Beeps, EachKindRingsItsOwnNamedBell) {
  uitest::Desktop::Get();
  uitest::Observer observer;
  observer.Bells();
  const int kinds[] = {FL_BEEP_MESSAGE, FL_BEEP_ERROR, FL_BEEP_QUESTION, FL_BEEP_PASSWORD, 0, 9};
  for (const int kind : kinds) FLTK::beep(kind);
  EXPECT_EQ((std::vector<std::string>{"vantrell.asterisk", "vantrell.question",
                                      "vantrell.exclamation", "vantrell.hand", "vantrell.ok",
                                      "vantrell.ok"}),
            observer.Bells(6));
}

}  // namespace
