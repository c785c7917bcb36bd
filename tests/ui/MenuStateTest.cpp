// The menu rows through the back end's states (sign-in, project lists, tracking, sign-out),
// driven through the sign-in window and the popup with real input, and project and user names
// that must reach the rows exactly as typed.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Strings.hpp"
#include "platforms/fltk-ui/MenuLabel.hpp"
#include "tests/ui/MenuTestSupport.hpp"

// After our headers: the image surface brings Xlib.h, whose Status macro would rename ours.
#include <FL/Fl.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/fl_draw.H>

namespace {

using menutest::MenuState;
using Kind = Testing::FakePlatform::Event::Kind;
using Strings = std::vector<std::string>;

Testing::FakeApiServer::Reply ProjectsReply(const std::string& body) {
  Testing::FakeApiServer::Reply reply;
  reply.body = body;
  return reply;
}

// Rows that carry a divider, by text.
Strings DividedRows(const Fl_Menu_Item* rows) {
  Strings divided;
  for (const Fl_Menu_Item* row = rows; row != nullptr && row->text != nullptr; row = next_row(row)) {
    if (row->flags & FL_MENU_DIVIDER) divided.push_back(row->text);
  }
  return divided;
}

class MenuStates : public menutest::MenuTest {
 protected:
  // Changes the project list the server answers with and has the back end fetch it.
  void ServeProjects(const std::string& body, size_t expected_rows) {
    server->SetReply("/projects", ProjectsReply(body));
    const size_t lists = platform->Count(Kind::ProjectListUpdated);
    Back().RefreshProjects();
    ASSERT_TRUE(Pump([&] { return platform->Count(Kind::ProjectListUpdated) > lists; }));
    EXPECT_EQ(expected_rows, menutest::ProjectRows(ui.Rows()).size());
  }
};

TEST_F(MenuStates, RowsFollowSignInProjectListsTrackingAndSignOut) {
  const MenuState constructed{"", "Sign in", "", {}, OFFLINE, ""};
  EXPECT_EQ(constructed, State());
  EXPECT_STREQ("No Projects", ui.Caption()->text);
  EXPECT_FALSE(ui.Start()->visible());
  EXPECT_FALSE(ui.Stop()->visible());
  EXPECT_TRUE(ui.Preferences()->submenu());
  EXPECT_STREQ("Show Logs", ui.Preferences()[1].text);

  // Signing in through the window the back end asks for, typing as a user does.
  StartBackend();
  menutest::Drive(
      [&] {
        // The projects and the user's details come by separate requests, in either order.
        EXPECT_TRUE(Pump([&] {
          const auto events = platform->Events();
          return platform->Count(Kind::ProjectListUpdated) == 1 &&
                 std::any_of(events.begin(), events.end(), [](const auto& event) {
                   return event.kind == Kind::UserInfoUpdated && event.user.name == "Ada";
                 });
        }));
      },
      [&] {
        const uitest::WindowInfo window = observer.WaitFor(Language::SSignInTitle());
        ASSERT_NE(0u, window.id);
        uitest::TypeText(account.email);
        uitest::Key("Tab");
        uitest::TypeText(account.password);
        const auto login = DialogButton(Language::SSignInTitle(), Language::SSignIn());
        uitest::Click(login.first, login.second);
        EXPECT_TRUE(observer.WaitGone(Language::SSignInTitle()));
      });
  const MenuState signedIn{"Signed in as Ada", "Sign out", "Projects",
                           {"R&D", "@home", "Website"}, ONLINE, "Idle"};
  EXPECT_EQ(signedIn, State());
  EXPECT_FALSE(ui.WhoAmI()->active());
  ASSERT_FALSE(ui.notifications.empty());
  EXPECT_EQ(INFO, ui.notifications.back().type);
  EXPECT_EQ("Signed in as Ada", ui.notifications.back().message);
  EXPECT_EQ("", ui.notifications.back().title);
  EXPECT_EQ((Strings{"vantrell.question"}), observer.Bells(1));  // the sign-in request

  // Nothing chosen yet: neither Start nor Stop is offered.
  menutest::PopupBox popup = ChooseFromMenu("@home");
  EXPECT_EQ((Strings{"Projects", "R&D", "@home", "Website", "Signed in as Ada", "Sign out",
                     "Preferences", "About", "Quit"}),
            popup.labels);
  ASSERT_TRUE(Pump([&] { return Back().isTracking(); }));
  EXPECT_EQ(5u, Back().TrackedProject().id);
  EXPECT_TRUE(Pump([&] { return State().status == TRACKING; }));
  EXPECT_EQ((MenuState{"Signed in as Ada", "Sign out", "Projects",
                       {"R&D", "(*) @home", "Website"}, TRACKING, "Active : @home"}),
            State());
  EXPECT_EQ("Started tracking project @home", ui.notifications.back().message);

  // Tracking: Stop is offered, Start is not.
  popup = ChooseFromMenu(Language::SStopWorking());
  EXPECT_EQ("Stop working", popup.labels.at(0));
  EXPECT_EQ(popup.labels.end(),
            std::find(popup.labels.begin(), popup.labels.end(), Language::SStartWorking()));
  ASSERT_TRUE(Pump([&] { return !Back().isTracking() && State().status == ONLINE; }));
  EXPECT_EQ((MenuState{"Signed in as Ada", "Sign out", "Projects",
                       {"R&D", "(*) @home", "Website"}, ONLINE, "Idle"}),
            State());

  // Stopped after a run: Start is offered and enabled, Stop is not.
  popup = ChooseFromMenu(Language::SStartWorking());
  EXPECT_EQ("Start Working", popup.labels.at(0));
  EXPECT_EQ(popup.labels.end(),
            std::find(popup.labels.begin(), popup.labels.end(), Language::SStopWorking()));
  EXPECT_TRUE(ui.Start()->active());
  ASSERT_TRUE(Pump([&] { return Back().isTracking() && State().status == TRACKING; }));
  EXPECT_EQ(5u, Back().TrackedProject().id);

  // Choosing another project stops the tracked one and moves the mark.
  const size_t stops = platform->Count(Kind::TrackingStateUpdated);
  ChooseFromMenu("R&D");
  ASSERT_TRUE(Pump([&] {
    return State().statusText == "Active : R&D" &&
           platform->Count(Kind::TrackingStateUpdated) == stops + 2;  // stopped, started
  }));
  EXPECT_EQ(3u, Back().TrackedProject().id);
  EXPECT_EQ((Strings{"(*) R&D", "@home", "Website"}), State().projects);

  // Lists of zero, three and two projects replace the rows; the divider ends them.
  ServeProjects("[]", 0);
  const MenuState none{"Signed in as Ada", "Sign out", "No Projects", {}, ONLINE, "Idle"};
  EXPECT_TRUE(Pump([&] { return State() == none; })) << State();  // the tracked one is gone
  EXPECT_EQ((Strings{"Start Working", "Stop working", "No Projects", "Sign out", "Preferences"}),
            DividedRows(ui.Rows()));
  ServeProjects(R"([{"id":9,"name":"Nine"},{"id":2,"name":"Two"},{"id":4,"name":"Four"}])", 3);
  EXPECT_EQ((Strings{"Two", "Four", "Nine"}), State().projects);
  EXPECT_EQ("Projects", State().caption);
  EXPECT_EQ((Strings{"Start Working", "Stop working", "Nine", "Sign out", "Preferences"}),
            DividedRows(ui.Rows()));
  ChooseFromMenu("Four");
  ASSERT_TRUE(Pump([&] { return Back().isTracking() && Back().TrackedProject().id == 4; }));
  ServeProjects(R"([{"id":4,"name":"Four"},{"id":1,"name":"One"}])", 2);
  EXPECT_EQ((Strings{"One", "(*) Four"}), State().projects);  // marked when rebuilt
  EXPECT_EQ((Strings{"Start Working", "Stop working", "Four", "Sign out", "Preferences"}),
            DividedRows(ui.Rows()));

  // Sign out: the sign-in window opens at once, over a menu that already shows the sign-out.
  const size_t statuses = ui.statuses.size();
  const size_t notes = ui.notifications.size();
  ChooseFromMenu(Language::SSignOut(), [&] {
    const uitest::WindowInfo window = observer.WaitFor(Language::SSignInTitle());
    ASSERT_NE(0u, window.id);
    const MenuState out{"", "Sign in", "", {}, OFFLINE, "Not Signed In"};
    EXPECT_TRUE(TestX::WaitUntil(
        [&] { return uitest::OnMainValue<MenuState>([&] { return State(); }) == out; }));
    observer.CloseFromTitleBar(window.id);
    EXPECT_TRUE(observer.WaitGone(Language::SSignInTitle()));
  });
  EXPECT_EQ((MenuState{"", "Sign in", "", {}, OFFLINE, "Not Signed In"}), State());
  EXPECT_STREQ("No Projects", ui.Caption()->text);
  EXPECT_FALSE(Back().LoggedIn());
  // Tracking stopped, then no user; "no project" only tells the user.
  ASSERT_EQ(statuses + 2, ui.statuses.size());
  EXPECT_EQ(ONLINE, ui.statuses[statuses].status);
  ASSERT_EQ(notes + 1, ui.notifications.size());
  EXPECT_EQ("You are now idle", ui.notifications.back().message);
}

TEST(MenuLabelEscape, EveryMarkTheInsertionReadsGetsABackslashAndTheRowShowsTheName) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a/b", "a\\/b"},
      {"C:\\dir", "C:\\\\dir"},
      {"R&D", "R\\&D"},
      {"snake_case", "snake\\_case"},
      {"_lead", "\\_lead"},
      {"/root", "\\/root"},
      {"\\&/_", "\\\\\\&\\/\\_"},
      {"@home", "@home"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.escaped, FLTK::escape_menu_label(c.name)) << c.name;
    Fl_Menu_Bar scratch(0, 0, 0, 0);
    scratch.add("First", 0, nullptr, nullptr, 0);
    scratch.insert(1, FLTK::escape_menu_label(c.name).c_str(), 0, nullptr, nullptr, 0);
    ASSERT_EQ(3, scratch.size()) << c.name;  // two rows, no submenu
    EXPECT_EQ(c.name, scratch.menu()[1].text);
    EXPECT_EQ(0, scratch.menu()[1].flags) << c.name;  // no divider either
  }
}

// Ink of a drawing: which pixels are not white, cropped to the smallest box around them.
struct Ink {
  int w = 0, h = 0;
  std::vector<bool> set;
  bool operator==(const Ink& o) const { return w == o.w && h == o.h && set == o.set; }
};

template <typename Draw>
Ink InkOf(Draw draw) {
  const int W = 400, H = 30;
  Fl_Image_Surface surface(W, H);
  surface.set_current();
  fl_color(FL_WHITE);
  fl_rectf(0, 0, W, H);
  draw(W, H);
  Fl_RGB_Image* image = surface.image();
  Fl_Display_Device::display_device()->set_current();
  const unsigned char* data = reinterpret_cast<const unsigned char*>(image->data()[0]);
  const int depth = image->d();
  int x0 = W, y0 = H, x1 = -1, y1 = -1;
  auto inked = [&](int x, int y) {
    const unsigned char* p = data + (y * W + x) * depth;
    return p[0] < 200 || p[1] < 200 || p[2] < 200;
  };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (inked(x, y)) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  Ink ink;
  if (x1 >= 0) {
    ink.w = x1 - x0 + 1;
    ink.h = y1 - y0 + 1;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) ink.set.push_back(inked(x, y));
  }
  delete image;
  return ink;
}

// The row as the popup draws it (without its radio mark), beside the text drawn plainly.
Ink RowInk(const Fl_Menu_Item& row, const Fl_Menu_& menu) {
  Fl_Menu_Item copy = row;
  copy.flags = 0;
  copy.labelcolor_ = FL_BLACK;
  return InkOf([&](int w, int h) { copy.draw(0, 0, w, h, &menu, 0); });
}
Ink TextInk(const std::string& text, const Fl_Menu_& menu) {
  return InkOf([&](int, int h) {
    fl_font(menu.textfont(), menu.textsize());
    fl_color(FL_BLACK);
    fl_draw(text.c_str(), static_cast<int>(text.size()), 10, h / 2 + fl_height() / 2 - fl_descent());
  });
}

TEST_F(MenuStates, ProjectAndUserNamesAppearExactlyAsTyped) {
  const Strings names = {"a/b",  "C:\\dir",   "R&D",   "snake_case", "_lead",  "@home",
                         "a @b", "/root",     "Quit",  "Sign out",   "Preferences",
                         "Same", "Same",      "RD",    "About",      std::string(2000, 'x')};
  account.name = "@alice";
  account.projects.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    account.projects.push_back({static_cast<uint32_t>(10 + i), names[i]});
  }
  platform->forwardAuthentication = false;
  StartBackend();
  SignIn();

  // One row per project, in id order, each with the name unchanged and drawn literally.
  const auto rows = menutest::ProjectRows(ui.Rows());
  ASSERT_EQ(names.size(), rows.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], rows[i]->text);
    EXPECT_EQ(reinterpret_cast<void*>(static_cast<uintptr_t>(10 + i)), rows[i]->user_data());
    EXPECT_EQ(FLTK::literal_labeltype(), rows[i]->labeltype_) << names[i];
    EXPECT_EQ(FL_MENU_RADIO | (i + 1 == names.size() ? FL_MENU_DIVIDER : 0), rows[i]->flags);
  }
  // The fixed rows kept their commands: no project took one over.
  EXPECT_EQ(8 + names.size() + 1, static_cast<size_t>(ui.Menu().size()) - 2);  // +Show Logs, ends
  EXPECT_STREQ("Signed in as @alice", ui.WhoAmI()->text);
  EXPECT_STREQ("Sign out", ui.SignIn()->text);
  EXPECT_EQ(FLTK_UI::_cb_signin, ui.SignIn()->callback());
  EXPECT_STREQ("Preferences", ui.Preferences()->text);
  EXPECT_TRUE(ui.Preferences()->submenu());
  const Fl_Menu_Item* quit = ui.Rows() + ui.Menu().size() - 2;
  EXPECT_STREQ("Quit", quit->text);
  EXPECT_EQ(FLTK_UI::_cb_exit, quit->callback());

  // Drawn as typed: the ink of each row is the ink of its text drawn plainly, where the
  // toolkit's own label type draws a symbol for "@..." and underlines instead of "&".
  for (const std::string name : {"@home", "a @b", "R&D"}) {
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const Fl_Menu_Item* r) { return name == r->text; });
    ASSERT_NE(rows.end(), it);
    EXPECT_EQ(TextInk(name, ui.Menu()), RowInk(**it, ui.Menu())) << name;
    Fl_Menu_Item plain = **it;
    plain.labeltype_ = FL_NORMAL_LABEL;
    EXPECT_FALSE(TextInk(name, ui.Menu()) == RowInk(plain, ui.Menu())) << name;
  }
  EXPECT_EQ(TextInk("Signed in as @alice", ui.Menu()), RowInk(*ui.WhoAmI(), ui.Menu()));

  // Choosing a row whose name looks like a command starts that project.
  ChooseFromMenu("Quit");
  ASSERT_TRUE(Pump([&] { return Back().isTracking(); }));
  EXPECT_EQ(18u, Back().TrackedProject().id);
  EXPECT_FALSE(ui.Terminated());
}

}  // namespace
