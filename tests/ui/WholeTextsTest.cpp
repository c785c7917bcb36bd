// Every text that the sign-in, idle, client-status and About windows show fits whole with the
// desktop's fonts: each label is measured with its widget's font against the room the toolkit
// lays it out in, for each message each window can show, and must stay inside the window and
// off its neighbours. The sign-in window's network failure is also read off the screen.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Light_Button.H>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include "backend/Utility.hpp"
#include "backend/Vantrell/Installation.hpp"
#include "backend/Vantrell/Strings.hpp"
#include "platforms/fltk-ui/About.hpp"
#include "platforms/fltk-ui/ClientInfo.hpp"
#include "platforms/fltk-ui/IdlePrompt.hpp"
#include "platforms/fltk-ui/SignOn.hpp"
#include "tests/ui/BackendFixture.hpp"

// Last: the Xlib macros it brings would break the headers above.
#include <FL/fl_draw.H>

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.w << "x" << b.h << "+" << b.x << "+" << b.y;
}

bool Inside(const Box& inner, const Box& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
         inner.bottom() <= outer.bottom();
}

bool Overlap(const Box& a, const Box& b) {
  return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

Box BoxOf(const Fl_Widget& widget) { return {widget.x(), widget.y(), widget.w(), widget.h()}; }

// A label as the toolkit lays it out: the room it is drawn in (as Fl_Widget::draw_label,
// Fl_Light_Button::draw and Fl_Group::draw_outside_label place it) and the text's own rectangle
// there, measured with the widget's font.
struct Laid {
  const Fl_Widget* widget;
  std::string label;
  Box room;
  Box text;
};

Laid Layout(const Fl_Widget& widget) {
  Laid laid{&widget, widget.label(), {}, {}};
  Fl_Align align = widget.align();
  const Fl_Boxtype box = widget.box();
  if (!(align & FL_ALIGN_INSIDE) && (align & FL_ALIGN_LEFT)) {
    // Beside an input: from the window's left edge up to 3 pixels before the widget.
    laid.room = {0, widget.y(), widget.x() - 3, widget.h()};
    align = (align & ~FL_ALIGN_LEFT) | FL_ALIGN_RIGHT;
  } else if (dynamic_cast<const Fl_Light_Button*>(&widget) != nullptr) {
    const int frame = Fl::box_dx(box);
    const int left = frame + 2 + widget.labelsize() + 2;  // after the check box
    laid.room = {widget.x() + left, widget.y(), widget.w() - left - frame, widget.h()};
  } else {
    laid.room = {widget.x() + Fl::box_dx(box), widget.y() + Fl::box_dy(box),
                 widget.w() - Fl::box_dw(box), widget.h() - Fl::box_dh(box)};
    if (laid.room.w > 11 && (align & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT))) {
      laid.room.x += 3;
      laid.room.w -= 6;
    }
  }
  fl_font(widget.labelfont(), widget.labelsize());
  int w = (align & FL_ALIGN_WRAP) ? laid.room.w : 0;
  int h = 0;
  fl_measure(widget.label(), w, h);
  const int x = (align & FL_ALIGN_LEFT)    ? laid.room.x
                : (align & FL_ALIGN_RIGHT) ? laid.room.right() - w
                                           : laid.room.x + (laid.room.w - w) / 2;
  const int y = (align & FL_ALIGN_TOP)      ? laid.room.y
                : (align & FL_ALIGN_BOTTOM) ? laid.room.bottom() - h
                                            : laid.room.y + (laid.room.h - h) / 2;
  laid.text = {x, y, w, h};
  return laid;
}

// What keeps a text of the window from being whole, one line each; empty when all are.
// `spills` may run over its room's top and bottom into free space (a text centred on its box).
std::vector<std::string> Faults(const Fl_Window& window, const Fl_Widget* spills = nullptr) {
  std::vector<Laid> laid;
  std::vector<const Fl_Widget*> framed;  // widgets whose frame a text must keep off
  for (int i = 0; i < window.children(); ++i) {
    const Fl_Widget* const child = window.child(i);
    if (!child->visible()) continue;
    if (child->label() != nullptr && *child->label() != '\0') laid.push_back(Layout(*child));
    if (child->box() != FL_NO_BOX) framed.push_back(child);
  }
  const Box inWindow{0, 0, window.w(), window.h()};
  std::vector<std::string> faults;
  auto fault = [&](const Laid& l, const std::string& what) {
    std::ostringstream line;
    line << "\"" << l.label << "\" (" << l.text << " in " << l.room << "): " << what;
    faults.push_back(line.str());
  };
  for (size_t i = 0; i < laid.size(); ++i) {
    const Laid& l = laid[i];
    if (l.text.w > l.room.w) fault(l, "wider than its room");
    if (l.widget != spills && l.text.h > l.room.h) fault(l, "taller than its room");
    if (!Inside(l.text, inWindow)) fault(l, "runs out of the window");
    for (const Fl_Widget* other : framed) {
      if (other != l.widget && Overlap(l.text, BoxOf(*other)))
        fault(l, std::string("runs over \"") + (other->label() ? other->label() : "") + "\"");
    }
    for (size_t j = i + 1; j < laid.size(); ++j) {
      if (Overlap(l.text, laid[j].text)) fault(l, "runs into \"" + laid[j].label + "\"");
    }
  }
  return faults;
}

std::string Lines(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& f : faults) text += f + "\n";
  return text;
}

class WholeTexts : public testing::Test {
 protected:
  void SetUp() override { uitest::Desktop::Get(); }
};

// How long an idle time can be, from seconds to a year; the words are what the window shows.
const time_duration kIdleTimes[] = {
    seconds(1),   seconds(59),         minutes(1),          minutes(16) + seconds(55),
    minutes(59),  hours(1) + minutes(2) + seconds(5),       hours(23) + minutes(59),
    hours(168) + minutes(59),          hours(8784) + minutes(59),
};

TEST_F(WholeTexts, TheIdlePromptForEveryLengthOfIdleTime) {
  for (const time_duration& idle : kIdleTimes) {
    SCOPED_TRACE(Utility::ConvertDurationToText(idle));
    IdlePrompt window(idle, [](bool, bool) {});
    EXPECT_EQ(465, window.w());
    EXPECT_EQ(185, window.h());
    EXPECT_EQ("", Lines(Faults(window)));
  }
}

std::string WrongTime(const time_duration& off) {
  return Language::SClientWrongTime(Utility::ConvertDurationToText(off).c_str());
}

// The message as the user interface puts together an installation file's fault.
std::string InstallationMessage(const std::string& path, std::string reason) {
  reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
  return "The installation file cannot be used:\n" + path + "\n" + reason +
         ".\nThe administrator must mend it before Vantrell can run.";
}

// The faults the installation file's reader gives, as the window shows them.
std::vector<std::string> InstallationFaults(const boost::filesystem::path& folder) {
  const std::string token = "AbCdEfGhIjKlMnOpQrStUv";
  const std::string secret = "abc-def_ghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";
  const std::string files[] = {
      "",  // missing
      "{\"client_token\": ",
      std::string(40, '[') + std::string(40, ']'),
      "{\"client_token\": \"" + token + "\", \"client_secret\": \"short\"}",
      "{\"client_token\": \"" + token + "\", \"client_secret\": \"" + secret +
          "\", \"endpoints\": {\"production\": \"https://api.example.org/api/v2\"}}",
  };
  std::vector<std::string> messages;
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    const boost::filesystem::path path =
        folder / "etc" / "vantrell" / ("installation-" + std::to_string(i) + ".json");
    boost::filesystem::create_directories(path.parent_path());
    if (!files[i].empty()) boost::filesystem::ofstream(path) << files[i];
    Vantrell::Installation ignored;
    const Vantrell::InstallationReport report = Vantrell::ReadInstallation(path.string(), ignored);
    EXPECT_FALSE(report.Usable()) << files[i];
    messages.push_back(InstallationMessage(path.string(), report.fault));
  }
  return messages;
}

TEST_F(WholeTexts, TheClientStatusWindowForEveryMessage) {
  const std::string longAddress =
      "https://downloads.example.org/clients/vantrell/0.6.7/linux/x86_64/"
      "vantrell-0.6.7-201302011200-linux-x86_64.tar.gz?channel=beta&signature=0123456789abcdef";
  struct Case {
    std::string message;
    std::string address;
  };
  std::vector<Case> cases = {
      {Language::SClientOutdated(), "https://www.example.org/download"},
      {Language::SClientOutdated(), longAddress},
      {Language::SClientUnsupported(), "https://www.example.org/download"},
      {Language::SClientUnsupported(), longAddress},
      {Language::SClientUnknown(), ""},
      {WrongTime(seconds(5)), ""},
      {WrongTime(minutes(59)), ""},
      {WrongTime(hours(8784) + minutes(59)), ""},
      {"ERROR: Unknown server response.", ""},
  };
  uitest::TempFolder folder;
  for (const std::string& message : InstallationFaults(folder.path)) cases.push_back({message, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " | " + c.address);
    ClientInfo window(c.message, c.address);
    EXPECT_EQ(475, window.w());
    EXPECT_EQ("", Lines(Faults(window, window.child(0))));
  }
}

TEST_F(WholeTexts, TheAboutWindow) {
  About window;
  EXPECT_EQ(475, window.w());
  EXPECT_EQ(200, window.h());
  EXPECT_EQ("", Lines(Faults(window)));
}

// A word wider than the client-status text (an address, a path) is broken into pieces that
// fit, each at its widest, and nothing of it is lost.
TEST_F(WholeTexts, ALongWordIsBrokenIntoPiecesThatFit) {
  ClientInfo window(Language::SClientOutdated(),
                    "https://downloads.example.org/" + std::string(200, 'x') + "/v.tar.gz");
  const Fl_Widget* const text = window.child(0);
  std::string label = text->label();
  fl_font(text->labelfont(), text->labelsize());
  std::vector<std::string> lines;
  std::istringstream in(label);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 5u) << label;
  for (const std::string& line : lines) EXPECT_LE(fl_width(line.c_str()), text->w()) << line;
  label.erase(std::remove(label.begin(), label.end(), '\n'), label.end());
  EXPECT_EQ(std::string(Language::SClientOutdated()) + "https://downloads.example.org/" +
                std::string(200, 'x') + "/v.tar.gz",
            label);
  // The pieces of the x's are as long as fits: none but the last would take one more.
  fl_font(text->labelfont(), text->labelsize());
  const double oneMore = fl_width("x");
  EXPECT_GT(fl_width(lines[3].c_str()) + oneMore, text->w()) << lines[3];
}

class WholeSignInTexts : public uitest::BackendTest {
 protected:
  enum Child { kEmail, kPassword, kLogin, kCancel, kMessage, kForgot };
  std::string Message(SignOn& window) {
    return uitest::OnMainValue<std::string>([&] {
      const char* label = window.child(kMessage)->label();
      return std::string(label ? label : "");
    });
  }
};

// Both failures the window can show, after a real attempt; the network failure also as the
// screen shows it: the red text's ink is as wide as the text and ends inside its box.
TEST_F(WholeSignInTexts, EachFailureFitsWholeAndTheNetworkFailureIsDrawnWhole) {
  StartSignedOut();
  const struct {
    const char* message;
    bool serverGone;
  } cases[] = {{"Incorrect email or password", false}, {"Unknown Error, try again later", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.serverGone) server.reset();  // nothing listens on its port any more
    SignOn window;
    EXPECT_EQ(375, window.w());
    EXPECT_EQ(125, window.h());
    EXPECT_EQ("", Lines(Faults(window)));  // before any attempt
    uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
      const uitest::WindowInfo info = observer->WaitFor("Sign in to Vantrell");
      EXPECT_TRUE(TestX::WaitUntil([&] { return observer->ActiveWindow() == info.id; }));
      uitest::TypeText("demo@example.org");
      uitest::Key("Tab");
      uitest::TypeText("wrong-secret-123");
      uitest::ClickWidget(info, window.child(kLogin));
      ASSERT_TRUE(TestX::WaitUntil([&] { return Message(window) == c.message; }));
      EXPECT_EQ("", uitest::OnMainValue<std::string>([&] { return Lines(Faults(window)); }));
      if (c.serverGone) {
        Box box;
        int measured = 0;
        uitest::OnMain([&] {
          box = BoxOf(*window.child(kMessage));
          fl_font(window.child(kMessage)->labelfont(), window.child(kMessage)->labelsize());
          measured = static_cast<int>(fl_width(c.message));
          Fl::flush();
        });
        // The red of the text (FL_RED, smoothed at its edges), left to right.
        int first = -1, last = -1;
        EXPECT_TRUE(TestX::WaitUntil([&] {
          const std::vector<uint32_t> pixels = observer->Pixels(info);
          first = last = -1;
          for (int y = box.y; y < box.bottom() && y < info.height; ++y) {
            for (int x = 0; x < info.width; ++x) {
              const uint32_t p = pixels[static_cast<size_t>(y * info.width + x)];
              const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
              if (r < 160 || g > 110 || b > 110) continue;
              if (first < 0 || x < first) first = x;
              last = std::max(last, x);
            }
          }
          return first >= 0 && last - first + 1 >= measured - 5;
        })) << "the red text spans " << first << " to " << last << ", the text is " << measured
            << " px wide";
        EXPECT_LT(last, box.right() - 1) << "the text reaches its box's edge, where it is cut";
        if (const char* dir = std::getenv("VANTRELL_UI_PICTURES")) {
          uitest::SavePicture(*observer, info, std::string(dir) + "/sign-in-network-error.png");
        }
      }
      uitest::ClickWidget(info, window.child(kCancel));
      EXPECT_TRUE(observer->WaitGone("Sign in to Vantrell"));
    });
  }
}

}  // namespace
