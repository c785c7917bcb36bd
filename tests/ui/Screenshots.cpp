// Renders the README's pictures of what the running program shows only after minutes, on the
// tests' desktop (Xvfb with openbox), and saves them as PNGs in $VANTRELL_SCREENSHOT_DIR: the
// program's idle question given 16 minutes 55 seconds of idle time, and its timer widget an
// hour into a run on the real back end, the time played forward. Not a test:
// scripts/screenshots.sh runs it. A new picture is one more TEST here.
#include <cstdlib>

#include <gtest/gtest.h>

#include <FL/Fl.H>

#include "backend/Vantrell/Clock.hpp"
#include "platforms/fltk-ui/IdlePrompt.hpp"
#include "platforms/fltk-ui/Widget.hpp"
#include "tests/support/SimulatedClock.hpp"
#include "tests/ui/BackendFixture.hpp"
#include <FL/x.H>  // last: Xlib's macros clash with our names

namespace {

std::string PictureFile(const std::string& name) {
  const char* dir = std::getenv("VANTRELL_SCREENSHOT_DIR");
  return std::string(dir && *dir ? dir : ".") + "/" + name + ".png";
}

class Picture : public uitest::BackendTest {
 protected:
  // Shows `window` modally, lets `prepare` act on it (real input), saves the picture, closes.
  void Take(UI_Window& window, const std::string& title, const std::string& name,
            const std::function<void(const uitest::WindowInfo&)>& prepare = nullptr) {
    uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
      const uitest::WindowInfo info = observer->WaitFor(title);
      ASSERT_NE(0u, info.id);
      TestX::WaitUntil([&] { return observer->ActiveWindow() == info.id; });
      if (prepare) prepare(info);
      EXPECT_TRUE(uitest::SavePicture(*observer, info, PictureFile(name))) << name;
      uitest::OnMain([&] { window.hide(); });
    });
  }
};

TEST_F(Picture, IdlePrompt) {
  ::IdlePrompt prompt(boost::posix_time::minutes(16) + boost::posix_time::seconds(55),
                      [](bool, bool) {});
  Take(prompt, "Vantrell Idle Confirmation", "idle-prompt");
}

TEST_F(Picture, TimerWidget) {
  const boost::posix_time::ptime start(boost::gregorian::date(2013, 1, 24),
                                       boost::posix_time::hours(10));
  auto clock = std::make_shared<Testing::SimulatedClock>(start);
  Vantrell::Clock::Set(clock);
  platform->SetActivityScript([](bool& mouse, bool& keyboard) { mouse = keyboard = true; });
  StartSignedIn();
  Back().StartTracking(1);
  ASSERT_TRUE(uitest::PumpUntil([&] { return Back().isTracking(); }));
  ASSERT_TRUE(clock->Settle());
  clock->Jump(start + boost::posix_time::hours(1) + boost::posix_time::minutes(2) +
              boost::posix_time::seconds(3));
  ASSERT_TRUE(clock->Settle());
  {
    Widget widget(100, 35);
    widget.position(40, 40);
    // As the notification area's user interface sets it while a project is tracked.
    widget.toggle.label("||");
    widget.toggle.activate();
    widget.show();
    widget.monitor();
    Fl::flush();
    const unsigned long id = fl_xid(&widget);
    ASSERT_TRUE(uitest::PumpUntil([&] { return observer->Info(id).viewable; }));
    uitest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    const uitest::WindowInfo info = observer->Info(id);
    std::atomic<bool> saved{false};
    std::thread take([&] {
      EXPECT_TRUE(uitest::SavePicture(*observer, info, PictureFile("timer-widget")));
      saved = true;
    });
    uitest::PumpUntil([&] { return saved.load(); });
    take.join();
    widget.hide();
  }
  Back().StopTracking();
  Vantrell::Backend::Shutdown();
  Vantrell::Clock::Set(nullptr);
}

}  // namespace
