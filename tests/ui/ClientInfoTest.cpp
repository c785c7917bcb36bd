// The client-status and About windows on the desktop: texts and buttons with and without a
// download address, the download page handed to the desktop's handler only when it is a web
// page, and the About text with the version.
#include <cstdlib>

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>

#include "platforms/fltk-ui/About.hpp"
#include "platforms/fltk-ui/ClientInfo.hpp"
#include "platforms/fltk-ui/Labels.hpp"
#include "platforms/fltk-ui/OpenUri.hpp"
#include "platforms/fltk-ui/Widget.hpp"
#include "tests/ui/UiTestSupport.hpp"

namespace {

enum Child { kText, kDownload, kClose };

class StatusWindows : public testing::Test {
 protected:
  void SetUp() override {
    uitest::Desktop::Get().ClearOpened();
  }
  uitest::Observer observer;
};

TEST_F(StatusWindows, WithoutAnAddressOnlyOkIsShown) {
  ClientInfo window("Your client is up to date.", "");
  EXPECT_STREQ("Client Status", window.label());
  EXPECT_EQ(475, window.w());
  EXPECT_EQ(150, window.h());
  EXPECT_STREQ("Your client is up to date.\n\n", window.child(kText)->label());
  EXPECT_EQ(FL_ALIGN_INSIDE | FL_ALIGN_WRAP, window.child(kText)->align());
  EXPECT_FALSE(window.child(kDownload)->visible());
  EXPECT_TRUE(window.child(kClose)->visible());
  EXPECT_EQ(window.child(kClose), Fl::focus());
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Client Status");
    ASSERT_NE(0u, info.id);
    EXPECT_EQ((1280 - 475) / 2, info.x);
    EXPECT_EQ((1024 - 150) / 2, info.y);
    uitest::ClickWidget(info, window.child(kClose));
    EXPECT_TRUE(observer.WaitGone("Client Status"));
  });
  EXPECT_TRUE(uitest::Desktop::Get().Opened().empty());
}

// A message longer than the text box (the installation file's path and the reason it cannot be
// used) makes the window taller: the text starts inside the window and ends above the buttons,
// which stay at the window's foot and still close it.
TEST_F(StatusWindows, ALongMessageMakesTheWindowTallerAndKeepsTheButtonsBelowIt) {
  const std::string message =
      "The installation file cannot be used:\n/var/lib/vantrell/deployments/2013-01-24/site-a/"
      "installation.json\nIt is not valid JSON (line 1: expected value).\nThe administrator "
      "must mend it before Vantrell can run.";
  ClientInfo window(message, "");
  Fl_Widget* const text = window.child(kText);
  Fl_Widget* const close = window.child(kClose);
  int width = text->w(), height = 0;
  fl_font(text->labelfont(), text->labelsize());
  fl_measure(text->label(), width, height);
  EXPECT_GT(height, 70) << "the message fits the window of a short one; the case shows nothing";
  // The text is drawn centred on its box.
  const int top = text->y() + (text->h() - height) / 2;
  EXPECT_GE(top, 0);
  EXPECT_LE(top + height, close->y());
  EXPECT_GT(window.h(), 150);
  EXPECT_EQ(window.h() - (close->y() + close->h()), 150 - (105 + 25));
  EXPECT_EQ(window.h() - 150, text->h() - 50);
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Client Status");
    ASSERT_NE(0u, info.id);
    EXPECT_EQ((1024 - window.h()) / 2, info.y);
    if (const char* dir = std::getenv("VANTRELL_UI_PICTURES")) {
      uitest::SavePicture(observer, info, std::string(dir) + "/client-status-long.png");
    }
    uitest::ClickWidget(info, close);
    EXPECT_TRUE(observer.WaitGone("Client Status"));
  });
}

// The version check's longest message, with its download address, runs a little over its box
// but not over the buttons: the window keeps its size, as before long messages grew it.
TEST_F(StatusWindows, TheVersionChecksMessageWithItsAddressKeepsTheWindowsSize) {
  ClientInfo window(
      "A new version of the Vantrell client is available. Please download and install it to "
      "keep tracking.",
      "https://vantrell.example/download/windows");
  EXPECT_EQ(475, window.w());
  EXPECT_EQ(150, window.h());
  EXPECT_EQ(105, window.child(kClose)->y());
}

TEST_F(StatusWindows, DownloadOpensAWebAddressAndCloses) {
  const std::string url = "https://vantrell.example/download?os=win&v=0.6.7";
  ClientInfo window("A new version is available.", url);
  EXPECT_EQ("A new version is available.\n\n" + url, std::string(window.child(kText)->label()));
  EXPECT_TRUE(window.child(kDownload)->visible());
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("Client Status");
    ASSERT_NE(0u, info.id);
    uitest::ClickWidget(info, window.child(kDownload));
    EXPECT_TRUE(observer.WaitGone("Client Status"));
  });
  EXPECT_TRUE(TestX::WaitUntil([] { return !uitest::Desktop::Get().Opened().empty(); }));
  EXPECT_EQ((std::vector<std::string>{url}), uitest::Desktop::Get().Opened());
}

TEST_F(StatusWindows, OkAndTheTitleBarOpenNothing) {
  for (const bool titleBar : {false, true}) {
    ClientInfo window("A new version is available.", "https://vantrell.example/download");
    uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
      const uitest::WindowInfo info = observer.WaitFor("Client Status");
      ASSERT_NE(0u, info.id);
      if (titleBar)
        observer.CloseFromTitleBar(info.id);
      else
        uitest::ClickWidget(info, window.child(kClose));
      EXPECT_TRUE(observer.WaitGone("Client Status"));
    });
  }
  EXPECT_TRUE(uitest::Desktop::Get().Opened().empty());
}

TEST_F(StatusWindows, AnAddressThatIsNoWebPageIsNotOpenedButTheWindowCloses) {
  const char* const hostile[] = {
      "file:///etc/passwd",
      "vantrell-update://install?silent=1",
      "javascript:alert(1)",
      "https:///no-host",
      "https://example.org/a b",   // a blank would split the handler's arguments
      "-x https://example.org",
  };
  for (const char* url : hostile) {
    SCOPED_TRACE(url);
    ClientInfo window("Update", url);
    testing::internal::CaptureStdout();
    uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
      const uitest::WindowInfo info = observer.WaitFor("Client Status");
      ASSERT_NE(0u, info.id);
      uitest::ClickWidget(info, window.child(kDownload));
      EXPECT_TRUE(observer.WaitGone("Client Status"));
    });
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("[ERROR]")) << log;
  }
  EXPECT_TRUE(uitest::Desktop::Get().Opened().empty());
}

TEST_F(StatusWindows, WebAddressCheck) {
  struct Case {
    const char* uri;
    bool web;
    bool secure;
  };
  const Case cases[] = {
      {"https://vantrell.example/x", true, true}, {"HTTPS://Vantrell.example", true, true},
      {"http://vantrell.example", true, false},   {"ftp://vantrell.example", false, false},
      {"http://", false, false},                  {"", false, false},
      {"https://a\nb", false, false},             {"mailto:a@b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.web, FLTK::is_web_address(c.uri)) << c.uri;
    EXPECT_EQ(c.secure, FLTK::is_web_address(c.uri, true)) << c.uri;
  }
}

TEST_F(StatusWindows, AboutShowsTheVersion) {
  About window;
  EXPECT_STREQ("About Vantrell", window.label());
  EXPECT_EQ(475, window.w());
  EXPECT_EQ(200, window.h());
  const std::string text = window.child(0)->label();
  EXPECT_NE(std::string::npos, text.find("0.6.6-201301240023 (BETA)")) << text;
  EXPECT_EQ(20, window.child(0)->x());
  EXPECT_EQ(435, window.child(0)->w());
  EXPECT_EQ(207, window.child(1)->x());
  EXPECT_STREQ("Ok", window.child(1)->label());
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor("About Vantrell");
    ASSERT_NE(0u, info.id);
    EXPECT_TRUE(observer.WaitAbove(info.id));
    uitest::ClickWidget(info, window.child(1));
    EXPECT_TRUE(observer.WaitGone("About Vantrell"));
  });
}

}  // namespace

namespace {

// Names from outside with "@" (the toolkit's symbol mark) and "&" are drawn as typed: the
// measured label is exactly as wide as the plain text.
TEST(OutsideText, IsDrawnAsTyped) {
  uitest::Desktop::Get();
  const char* const names[] = {"@home", "R&D", "a @b", "@alice", "x@@y", "@"};
  for (const char* name : names) {
    Fl_Box box(0, 0, 10, 10);
    box.copy_label(FLTK::escape_label(name).c_str());
    int w = 0, h = 0;
    box.measure_label(w, h);
    fl_font(box.labelfont(), box.labelsize());
    EXPECT_EQ(static_cast<int>(fl_width(name) + 0.5), w) << name;

    // The timer widget's tooltip carries status texts with project names the same way.
    Widget widget(100, 35);
    widget.status_tooltip(std::string("Tracking ") + name);
    int tw = 0, th = 0;
    fl_font(FL_HELVETICA, 14);
    fl_measure(widget.tooltip(), tw, th, 1);
    EXPECT_EQ(static_cast<int>(fl_width((std::string("Tracking ") + name).c_str()) + 0.5), tw)
        << name;
  }
}

}  // namespace
