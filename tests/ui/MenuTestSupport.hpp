// The menu tests' fixture: the user interface with its drawing recorded, the real back end on
// a platform that hands every notification to it in the toolkit's loop, the fake API server,
// and the popup driven by real clicks from a thread of the test's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <FL/Fl_Menu_Item.H>
#include <gtest/gtest.h>

#include "backend/Vantrell/Backend.hpp"
#include "platforms/fltk-ui/FLTK_UI.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/ui/UiTestSupport.hpp"

namespace menutest {

// FLTK_UI with what it shows recorded.
class RecordingUI : public FLTK_UI {
 public:
  struct Shown {
    Status status;
    std::string text;
  };
  struct Notified {
    NotificationType type;
    std::string message;
    std::string title;
  };

  void showStatus(Status s, std::string msg) override { statuses.push_back({s, msg}); }
  void notify(NotificationType type, std::string message, std::string title) override {
    notifications.push_back({type, message, title});
  }

  const Fl_Menu_Item* Rows() const { return menu.menu(); }
  Fl_Menu_Bar& Menu() { return menu; }
  Fl_Menu_Item* Start() const { return menu_start; }
  Fl_Menu_Item* Stop() const { return menu_stop; }
  Fl_Menu_Item* Caption() const { return menu_projects; }
  Fl_Menu_Item* WhoAmI() const { return menu_whoAmI; }
  Fl_Menu_Item* SignIn() const { return menu_signIn; }
  Fl_Menu_Item* Preferences() const { return menu_preferences; }
  bool Terminated() const { return terminated; }

  std::vector<Shown> statuses;
  std::vector<Notified> notifications;
};

// What the menu shows, as a user reads it: visible rows only; a marked project row is
// written "(*) name".
struct MenuState {
  std::string whoAmI;  // empty when hidden
  std::string signIn;
  std::string caption;  // empty when hidden
  std::vector<std::string> projects;
  Status status = OFFLINE;
  std::string statusText;

  bool operator==(const MenuState& other) const;
};
std::ostream& operator<<(std::ostream& out, const MenuState& state);

// The project rows (the rows of _cb_selectProject) in order, visible or not.
std::vector<const Fl_Menu_Item*> ProjectRows(const Fl_Menu_Item* rows);
// The top-level rows a popup shows, in order.
std::vector<const Fl_Menu_Item*> VisibleRows(const Fl_Menu_Item* rows);

// The popup window on the screen, read on the main thread; found false while none is shown.
struct PopupBox {
  bool found = false;
  int x = 0, y = 0, w = 0, h = 0;
  int rows = 0;  // the visible top-level rows it shows
  std::vector<std::string> labels;
};
PopupBox CurrentPopup(const Fl_Menu_Item* rows);

void MovePointer(int x, int y);

// Runs `script` on a thread of its own while the main thread runs `work` (which may run
// nested event loops: a popup, a dialog); then turns the loop until the script has ended.
void Drive(const std::function<void()>& work, const std::function<void()>& script);

// Hands the back end's notifications to the user interface, as the real platform's
// forwarders do, after recording them.
class ForwardingPlatform : public uitest::UiPlatform {
 public:
  ForwardingPlatform(const boost::filesystem::path& storage, FLTK_UI& ui)
      : UiPlatform(storage), m_ui(ui) {}
  std::atomic<bool> forward{true};
  // Off for tests that sign in through the back end rather than through the window.
  std::atomic<bool> forwardAuthentication{true};

 protected:
  void NeedsAuthentication(const Exception::Base* ex) override;
  void ProjectListUpdated(const Vantrell::ProjectMap& projects,
                          const Vantrell::Project& active) override;
  void UserInfoUpdated(const Vantrell::UserInfo& userInfo) override;
  void ProjectUpdated(const Vantrell::Project& project) override;
  void NeedsIdleConfirmation(const boost::posix_time::time_duration& elapsed,
                             IdleCallback callback) override;
  void TrackingStateUpdated(bool isTracking) override;
  void ClientStatusUpdated(const boost::property_tree::ptree& version_data,
                           Vantrell::ClientStatus status) override;

 private:
  FLTK_UI& m_ui;
};

// A user interface on the test desktop with a real back end behind it.
class MenuTest : public testing::Test {
 protected:
  MenuTest();
  void SetUp() override;
  void TearDown() override;

  // The server's account; change before StartBackend.
  Testing::FakeApiServer::Account account;
  // Starts the fake server and the back end (which checks the client at once).
  void StartBackend();
  // Starts the back end on another platform (a user interface of the test's own).
  void StartBackendOn(const std::shared_ptr<ForwardingPlatform>& other);
  // Keeps a platform alive to the end of the process: work it posted may still be queued.
  static void KeepAlive(const std::shared_ptr<ForwardingPlatform>& other);
  // Signs in with the account's password through the back end and waits until the user and
  // the project list have reached the menu.
  void SignIn();
  Vantrell::Backend& Back();

  // Opens the menu at (x, y) as a right click does, and from the driving thread clicks the
  // visible row labelled `label`; `after` then runs on the driving thread (for a dialog the
  // command opens). Returns what the popup showed.
  PopupBox ChooseFromMenu(const std::string& label, const std::function<void()>& after = nullptr,
                          int x = 400, int y = 300);
  // Turns the loop until `done` holds.
  bool Pump(const std::function<bool()>& done);
  MenuState State() const;
  // The centre, on the screen, of the child labelled `label` of the dialog titled `title`;
  // read on the main thread from the driving thread.
  std::pair<int, int> DialogButton(const std::string& title, const std::string& label);
  // Texts of the labelled children of the dialog titled `title` that are shown.
  std::vector<std::string> DialogTexts(const std::string& title);

  // The desktop comes first: the toolkit's display is opened on it.
  uitest::Desktop& desktop;
  uitest::TempFolder folder;
  std::unique_ptr<Testing::FakeApiServer> server;
  RecordingUI ui;
  std::shared_ptr<ForwardingPlatform> platform;
  uitest::Observer observer;
};

}  // namespace menutest
