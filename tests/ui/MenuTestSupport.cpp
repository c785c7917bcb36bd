// The menu tests' fixture: recorded drawing, forwarding platform, back end and popup driving.
#include "tests/ui/MenuTestSupport.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>

#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Server.hpp"
#include "tests/ui/BackendFixture.hpp"

namespace menutest {

namespace {

// Returns the first shown toolkit window whose title equals `title` exactly, or null when none
// does; windows without a title are skipped.
Fl_Window* WindowTitled(const std::string& title) {
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    if (w->label() != nullptr && title == w->label()) return w;
  }
  return nullptr;
}

// Platforms whose posted work may still be queued in the toolkit's loop stay alive until
// the process ends.
std::vector<std::shared_ptr<ForwardingPlatform>>& Graveyard() {
  // Allocated with new and never deleted, so no destructor runs at process exit and every platform
  // pushed here outlives the static teardown that could still run its queued work.
  static auto* platforms = new std::vector<std::shared_ptr<ForwardingPlatform>>();
  return *platforms;
}

}  // namespace

// Equal only when all six fields match, so a test comparing whole states catches a change in any
// one row, the marks, or the last status.
bool MenuState::operator==(const MenuState& other) const {
  return whoAmI == other.whoAmI && signIn == other.signIn && caption == other.caption &&
         projects == other.projects && status == other.status && statusText == other.statusText;
}

// Prints the state in one line, for example {whoAmI "Ada", signIn "Sign out", caption "Projects",
// projects ["R&D"], status ..., "Idle"}, so a failed comparison shows both sides readably.
std::ostream& operator<<(std::ostream& out, const MenuState& state) {
  out << "{whoAmI \"" << state.whoAmI << "\", signIn \"" << state.signIn << "\", caption \""
      << state.caption << "\", projects [";
  for (size_t i = 0; i < state.projects.size(); ++i) {
    out << (i ? ", " : "") << '"' << state.projects[i] << '"';
  }
  return out << "], status " << state.status << " \"" << state.statusText << "\"}";
}

// Walks the menu array until the terminating item with null text; a row counts as a project only
// by its callback, so a project named "Quit" is still found here and a fixed row never is.
std::vector<const Fl_Menu_Item*> ProjectRows(const Fl_Menu_Item* rows) {
  std::vector<const Fl_Menu_Item*> found;
  for (const Fl_Menu_Item* row = rows; row != nullptr && row->text != nullptr; row = next_row(row)) {
    if (row->callback() == FLTK_UI::_cb_selectProject) found.push_back(row);
  }
  return found;
}

// Hidden rows are dropped, leaving only what a popup of these rows shows.
std::vector<const Fl_Menu_Item*> VisibleRows(const Fl_Menu_Item* rows) {
  std::vector<const Fl_Menu_Item*> found;
  for (const Fl_Menu_Item* row = rows; row != nullptr && row->text != nullptr; row = next_row(row)) {
    if (row->visible()) found.push_back(row);
  }
  return found;
}

// Must run on the main thread, since it reads the toolkit's window list; the driving thread
// reaches it through OnMainValue.
PopupBox CurrentPopup(const Fl_Menu_Item* rows) {
  PopupBox box;
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    // The popup's own window; the 1 x 1 stand-in that may hold its grab is not it.
    if (w->menu_window() && w->shown() && w->visible() && w->parent() == nullptr && w->w() > 1) {
      box.found = true;
      box.x = w->x();
      box.y = w->y();
      box.w = w->w();
      box.h = w->h();
      break;
    }
  }
  // Labels are only filled once a popup window exists, so callers can treat an empty box as "not
  // open yet".
  if (!box.found) return box;
  // The labels come from the menu's visible rows, not from the popup window, and are assumed to
  // match its rows top to bottom.
  for (const Fl_Menu_Item* row : VisibleRows(rows)) box.labels.push_back(row->text);
  box.rows = static_cast<int>(box.labels.size());
  return box;
}

void MovePointer(int x, int y) {
  uitest::RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

// Blocks the main thread in `work` and then in the loop; anything `script` needs from the toolkit
// must be posted to the main thread, not done directly.
void Drive(const std::function<void()>& work, const std::function<void()>& script) {
  std::atomic<bool> finished{false};
  std::thread driver([&] {
    try {
      // An ASSERT inside `script` only returns from the script; `finished` is still set after it.
      script();
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "driver: " << ex.what();
    }
    finished = true;
    // Wakes a blocked Fl::wait at once, so the loop sees `finished` without waiting out the 0.05
    // second timeout.
    Fl::awake(static_cast<void*>(nullptr));
  });
  work();
  while (!finished) Fl::wait(0.05);
  driver.join();
}

void ForwardingPlatform::NeedsAuthentication(const Exception::Base* ex) {
  UiPlatform::NeedsAuthentication(ex);
  // Tests that sign in through Backend::Login turn this off so no sign-in window opens over them.
  if (forward && forwardAuthentication) m_ui.RequestAuthorization();
}
void ForwardingPlatform::ProjectListUpdated(const Vantrell::ProjectMap& projects,
                                            const Vantrell::Project& active) {
  UiPlatform::ProjectListUpdated(projects, active);
  if (forward) m_ui.ProjectListUpdated(projects, active);
}
void ForwardingPlatform::UserInfoUpdated(const Vantrell::UserInfo& userInfo) {
  UiPlatform::UserInfoUpdated(userInfo);
  if (forward) m_ui.UserInfoUpdated(userInfo);
}
void ForwardingPlatform::ProjectUpdated(const Vantrell::Project& project) {
  UiPlatform::ProjectUpdated(project);
  if (forward) m_ui.ProjectUpdated(project);
}
void ForwardingPlatform::NeedsIdleConfirmation(const boost::posix_time::time_duration& elapsed,
                                               IdleCallback callback) {
  UiPlatform::NeedsIdleConfirmation(elapsed, callback);
  if (forward) m_ui.IdleConfirmation(elapsed, callback);
}
void ForwardingPlatform::TrackingStateUpdated(bool isTracking) {
  UiPlatform::TrackingStateUpdated(isTracking);
  if (forward) m_ui.TrackingStateUpdated(isTracking);
}
void ForwardingPlatform::ClientStatusUpdated(const boost::property_tree::ptree& version_data,
                                             Vantrell::ClientStatus status) {
  UiPlatform::ClientStatusUpdated(version_data, status);
  if (forward) m_ui.ClientStatusUpdated(version_data, status);
}

// The account's three projects deliberately hold a "&" and an "@" name so the default menu already
// exercises label escaping; ids 7, 3, 5 are out of name order.
MenuTest::MenuTest() : desktop(uitest::Desktop::Get()) {
  account.email = "ada@example.org";
  account.password = "pass-word";
  account.api_token = "token-ada";
  account.user_id = 21;
  account.name = "Ada";
  account.projects = {{7, "Website"}, {3, "R&D"}, {5, "@home"}};
}

void MenuTest::SetUp() {
  uitest::UseSettingsFolder(folder.path);
  platform = std::make_shared<ForwardingPlatform>(folder.path, ui);
  // The fixture's shared pointer dies with the fixture, but the back end may have posted work
  // holding the platform, so a second owner keeps it alive.
  Graveyard().push_back(platform);
  ImageHandling::ScreenInfo screen;
  screen.width = 16;
  screen.height = 8;
  platform->SetScreens({screen});
  desktop.ClearOpened();
}

void MenuTest::TearDown() {
  // Cleared before Shutdown so notifications raised while the back end stops are recorded but no
  // longer reach the user interface being destroyed.
  platform->forward = false;
  Vantrell::Backend::Shutdown();
  // Notifications posted during the shutdown run now, with nothing left to reach.
  for (int i = 0; i < 10; ++i) Fl::wait(0.01);
  // The server singleton outlives the test; clearing its end point and token keeps the next test
  // from reaching this test's fake server.
  Vantrell::Server::Instance().SetEndPoint("");
  Vantrell::Server::Instance().SetAPIToken("");
  ::unsetenv("VANTRELL_INSTALLATION");
}

// The fake server is created here, not in SetUp, so tests can edit `account` first.
void MenuTest::StartBackend() {
  server = std::make_unique<Testing::FakeApiServer>(uitest::kClientToken, uitest::kClientSecret,
                                                    account);
  StartBackendOn(platform);
}

void MenuTest::StartBackendOn(const std::shared_ptr<ForwardingPlatform>& other) {
  // The installation file points the back end at the fake server's address before Startup reads
  // it.
  uitest::WriteInstallation(folder.path, server->BaseUrl(), "https://vantrell.example/");
  ImageHandling::ScreenInfo screen;
  screen.width = 16;
  screen.height = 8;
  other->SetScreens({screen});
  Vantrell::Backend::Startup(other);
}

void MenuTest::KeepAlive(const std::shared_ptr<ForwardingPlatform>& other) {
  Graveyard().push_back(other);
}

Vantrell::Backend& MenuTest::Back() { return Vantrell::Backend::Instance(); }

bool MenuTest::Pump(const std::function<bool()>& done) {
  return uitest::PumpUntil(done, std::chrono::seconds(20));
}

// Counts are taken before Login so only events caused by this sign-in satisfy the wait; both the
// user and the project list must arrive, in either order.
void MenuTest::SignIn() {
  using Kind = Testing::FakePlatform::Event::Kind;
  const size_t users = platform->Count(Kind::UserInfoUpdated);
  const size_t lists = platform->Count(Kind::ProjectListUpdated);
  Back().Login(account.email, account.password);
  ASSERT_TRUE(Pump([&] {
    return platform->Count(Kind::UserInfoUpdated) > users &&
           platform->Count(Kind::ProjectListUpdated) > lists;
  }));
}

MenuState MenuTest::State() const {
  MenuState state;
  const Fl_Menu_Item* whoAmI = ui.WhoAmI();
  // Hidden rows leave their field empty, matching what a user would see.
  if (whoAmI != nullptr && whoAmI->visible()) state.whoAmI = whoAmI->text;
  state.signIn = ui.SignIn() != nullptr ? ui.SignIn()->text : "(none)";
  const Fl_Menu_Item* caption = ui.Caption();
  if (caption != nullptr && caption->visible()) state.caption = caption->text;
  for (const Fl_Menu_Item* row : ProjectRows(ui.Rows())) {
    // A set radio value is the tracked project's mark, written "(*) " before its name.
    state.projects.push_back((row->value() ? "(*) " : "") + std::string(row->text));
  }
  // With no status shown yet the state keeps OFFLINE and an empty text.
  if (!ui.statuses.empty()) {
    state.status = ui.statuses.back().status;
    state.statusText = ui.statuses.back().text;
  }
  return state;
}

PopupBox MenuTest::ChooseFromMenu(const std::string& label, const std::function<void()>& after,
                                  int x, int y) {
  PopupBox seen;
  // The pointer is moved first because the popup opens where the pointer is.
  MovePointer(x, y);
  Drive([&] { ui.cb_showMenu(nullptr); },
        [&] {
          PopupBox box;
          // Polls the main thread until a popup window is shown, up to 15 seconds; `seen` keeps
          // the last reading even when none opened.
          const bool open = TestX::WaitUntil(
              [&] {
                box = uitest::OnMainValue<PopupBox>([&] { return CurrentPopup(ui.Rows()); });
                return box.found;
              },
              std::chrono::seconds(15));
          seen = box;
          if (!open) {
            ADD_FAILURE() << "no popup";
            return;
          }
          int index = -1;
          // Scanning from the bottom makes the last assignment the lowest index, so of two rows
          // named "Same" at 11 and 12 the click goes to 11.
          for (int i = box.rows - 1; i >= 0; --i) {
            if (box.labels[i] == label) index = i;  // the first row of that label
          }
          if (index < 0) {
            ADD_FAILURE() << "no visible row \"" << label << "\"";
            uitest::Key("Escape");
            return;
          }
          // Near the left end of the row, where its text starts: a very long row makes the
          // popup wider than the screen.
          uitest::Click(std::max(box.x, 0) + 40, box.y + box.h * (2 * index + 1) / (2 * box.rows));
          // Runs after the click on the driving thread while the main thread is still inside
          // `work`, so it can wait on a dialog the command opened.
          if (after) after();
        });
  return seen;
}

// Child coordinates are relative to the window, so the observer's screen position is added; for
// example a window at (100, 50) with a 80 x 30 button at (20, 40) gives (160, 105). Returns (-1,
// -1) when the window or a direct child with that label is missing.
std::pair<int, int> MenuTest::DialogButton(const std::string& title, const std::string& label) {
  const uitest::WindowInfo info = observer.WaitFor(title);
  return uitest::OnMainValue<std::pair<int, int>>([&] {
    Fl_Window* const window = WindowTitled(title);
    if (window == nullptr) return std::make_pair(-1, -1);
    for (int i = 0; i < window->children(); ++i) {
      const Fl_Widget* child = window->child(i);
      if (child->label() != nullptr && label == child->label()) {
        return std::make_pair(info.x + child->x() + child->w() / 2,
                              info.y + child->y() + child->h() / 2);
      }
    }
    return std::make_pair(-1, -1);
  });
}

std::vector<std::string> MenuTest::DialogTexts(const std::string& title) {
  observer.WaitFor(title);
  return uitest::OnMainValue<std::vector<std::string>>([&] {
    std::vector<std::string> texts;
    Fl_Window* const window = WindowTitled(title);
    if (window == nullptr) return texts;
    for (int i = 0; i < window->children(); ++i) {
      const Fl_Widget* child = window->child(i);
      // Only shown children with a non-empty label count; nested widgets inside groups are not
      // searched.
      if (child->visible() && child->label() != nullptr && *child->label() != '\0') {
        texts.push_back(child->label());
      }
    }
    return texts;
  });
}

}  // namespace menutest
