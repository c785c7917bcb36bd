// The menu's commands and the main loop: the client-status window for every result of the
// version check and the end of the program after the failing ones, About and Quit from the
// popup inside the running loop, the log folder handed to the desktop, a popup that cannot be
// opened twice, and project rows rebuilt while the popup is open.
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Server.hpp"
#include "backend/Vantrell/Strings.hpp"
#include "tests/ui/BackendFixture.hpp"
#include "tests/ui/MenuTestSupport.hpp"

#include <FL/Fl.H>

namespace {

using Kind = Testing::FakePlatform::Event::Kind;
using Strings = std::vector<std::string>;
using menutest::MenuTest;

// Fl::awake queues the call for the loop and returns at once, so the test thread can then poll for
// the popup while the loop shows it.
void OpenMenuFromTheLoop(menutest::RecordingUI& ui) {
  // As a right click on the notification-area icon does: from the running loop, not waited for.
  Fl::awake([](void* data) { static_cast<menutest::RecordingUI*>(data)->cb_showMenu(nullptr); },
            &ui);
}

// Polls for up to 15 seconds and reads the popup on the toolkit's thread each time. If it never
// appears, the last box comes back with found false, which callers assert on.
menutest::PopupBox WaitForPopup(menutest::RecordingUI& ui) {
  menutest::PopupBox box;
  TestX::WaitUntil(
      [&] {
        box = uitest::OnMainValue<menutest::PopupBox>(
            [&] { return menutest::CurrentPopup(ui.Rows()); });
        return box.found;
      },
      std::chrono::seconds(15));
  return box;
}

// Clicks the middle of the row, taking all rows to be of equal height. For example, with 4 rows in
// a 100-pixel box, index 2 is clicked at y + 100 * 5 / 8 = y + 62. The click is 40 pixels in from
// the left edge, with x clamped at 0 for a popup that starts off screen.
void ClickRow(const menutest::PopupBox& box, const std::string& label) {
  const auto it = std::find(box.labels.begin(), box.labels.end(), label);
  ASSERT_NE(box.labels.end(), it) << label;
  const int index = static_cast<int>(it - box.labels.begin());
  uitest::Click(std::max(box.x, 0) + 40, box.y + box.h * (2 * index + 1) / (2 * box.rows));
}

class MenuCommands : public MenuTest {};

TEST_F(MenuCommands, ClientStatusWindowForEveryResultAndTheEndAfterOkOnlyWhenItFails) {
  const std::string url = "https://example.org/download";
  const std::string wrong = "Your system time is off by %s.  This can be fixed by setting the "
                            "correct time zone in your system settings and ensuring you system "
                            "is synchronizing off of a network time server";
  // Fills in the %s placeholder and adds the two newlines the window puts after a message without
  // an address.
  auto wrongBy = [&](const std::string& text) {
    std::string message = wrong;
    message.replace(message.find("%s"), 2, text);
    return message + "\n\n";
  };
  struct Case {
    std::string reply;
    Strings shown;  // the window's texts; empty when no window opens
    bool ends;
  };
  // The delta's sign is dropped and its whole seconds kept: -59.7 shows "59 seconds", and -90.7
  // shows only its whole minute. A delta that is not a number counts as 0.
  const Case cases[] = {
      {R"({"status":"current","version":"0.6.6","time_delta":0})", {}, false},
      {R"({"status":"outdated","version":"0.7","download_url":")" + url + R"("})",
       {"There is a new Vantrell client available.\n\n" + url, "Download", "Ok"}, false},
      {R"({"status":"wrong_time","time_delta":"-90.7"})", {wrongBy("1 minutes"), "Ok"}, true},
      {R"({"status":"wrong_time","time_delta":"-59.7"})", {wrongBy("59 seconds"), "Ok"}, true},
      {R"({"status":"wrong_time","time_delta":"later"})", {wrongBy("0 seconds"), "Ok"}, true},
      {R"({"status":"unknown"})", {"You must install the latest Vantrell client.(Unknown)\n\n", "Ok"},
       true},
      {R"({"status":"unsupported","download_url":")" + url + R"("})",
       {"You must install the latest Vantrell client.\n\n" + url, "Download", "Ok"}, true},
      // A status the back end does not know leaves it at "unknown".
      {R"({"status":"retired"})", {"You must install the latest Vantrell client.(Unknown)\n\n", "Ok"},
       true},
  };
  // Each case gets its own UI, platform and server, so its /auth/client reply is in place before
  // the back end starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    menutest::RecordingUI ui;
    auto platform = std::make_shared<menutest::ForwardingPlatform>(folder.path, ui);
    platform->forwardAuthentication = false;
    server = std::make_unique<Testing::FakeApiServer>(uitest::kClientToken,
                                                      uitest::kClientSecret, account);
    Testing::FakeApiServer::Reply reply;
    reply.body = c.reply;
    server->SetReply("/auth/client", reply);
    StartBackendOn(platform);
    uitest::Observer bells;

    // -2 tells a run that never returned apart from one that returned 0.
    int result = -2;
    menutest::Drive([&] { result = ui.run(); }, [&] {
      // With no window expected, the test waits for exactly one status notification and then
      // checks that no status window opened.
      if (c.shown.empty()) {
        EXPECT_TRUE(TestX::WaitUntil([&] {
          return uitest::OnMainValue<size_t>(
                     [&] { return platform->Count(Kind::ClientStatusUpdated); }) == 1;
        }));
        EXPECT_EQ(0u, observer.Find(Language::SClientStatusTitle()).id);
      } else {
        EXPECT_EQ(c.shown, DialogTexts(Language::SClientStatusTitle()));
        const auto ok = DialogButton(Language::SClientStatusTitle(), Language::SOk());
        uitest::Click(ok.first, ok.second);
        EXPECT_TRUE(observer.WaitGone(Language::SClientStatusTitle()));
        EXPECT_EQ((Strings{"vantrell.asterisk"}), bells.Bells(1));
      }
      // After a failing status, Ok ends run by itself. Otherwise the loop must still be running,
      // and the test stops it from the toolkit's thread.
      if (c.ends) return;  // run has returned by itself
      EXPECT_FALSE(uitest::OnMainValue<bool>([&] { return ui.Terminated(); }));
      uitest::OnMain([&] { ui.quit(); });
    });
    EXPECT_EQ(0, result);
    EXPECT_TRUE(ui.Terminated());
    ASSERT_FALSE(ui.statuses.empty());
    // Whatever the reply, the first status recorded is the signed-out one.
    EXPECT_EQ(OFFLINE, ui.statuses.front().status);
    EXPECT_EQ("Not Signed In", ui.statuses.front().text);
    // Forwarding stops before the shutdown, and the loop is pumped for about 100 ms so the
    // notifications posted meanwhile run while this case's UI still exists.
    platform->forward = false;
    Vantrell::Backend::Shutdown();
    for (int i = 0; i < 10; ++i) Fl::wait(0.01);
    KeepAlive(platform);
  }
}

TEST_F(MenuCommands, AStatusOutsideTheEnumerationIsShownAsAnError) {
  platform->forwardAuthentication = false;
  StartBackend();  // the server answers "current"
  // Status 9 lies outside the enumeration, so the window shows the error text instead of any known
  // message.
  menutest::Drive([&] { ui.ClientStatusUpdated({}, static_cast<Vantrell::ClientStatus>(9)); },
                  [&] {
                    EXPECT_EQ((Strings{"ERROR: Unknown server response.\n\n", "Ok"}),
                              DialogTexts(Language::SClientStatusTitle()));
                    const auto ok = DialogButton(Language::SClientStatusTitle(), Language::SOk());
                    uitest::Click(ok.first, ok.second);
                    EXPECT_TRUE(observer.WaitGone(Language::SClientStatusTitle()));
                  });
  EXPECT_FALSE(ui.Terminated());  // the back end's own status is still valid
}

TEST_F(MenuCommands, AboutAndQuitFromThePopupInsideTheRunningLoop) {
  platform->forwardAuthentication = false;
  StartBackend();
  int result = -2;
  menutest::MovePointer(300, 200);
  menutest::Drive([&] { result = ui.run(); }, [&] {
    OpenMenuFromTheLoop(ui);
    menutest::PopupBox box = WaitForPopup(ui);
    ASSERT_TRUE(box.found);
    // Signed out: only the rows that need no user, Preferences holding Show Logs.
    EXPECT_EQ((Strings{"Sign in", "Preferences", "About", "Quit"}), box.labels);
    ClickRow(box, Language::SAbout());
    const Strings about = DialogTexts(Language::SAboutTitle());
    ASSERT_FALSE(about.empty());
    EXPECT_NE(std::string::npos, about.front().find("0.6.6-201301240023 (BETA)")) << about.front();
    const auto ok = DialogButton(Language::SAboutTitle(), Language::SOk());
    uitest::Click(ok.first, ok.second);
    EXPECT_TRUE(observer.WaitGone(Language::SAboutTitle()));
    EXPECT_FALSE(uitest::OnMainValue<bool>([&] { return ui.Terminated(); }));

    // A second popup after About has closed shows the loop still takes requests once a dialog is
    // gone.
    OpenMenuFromTheLoop(ui);
    box = WaitForPopup(ui);
    ClickRow(box, Language::SQuit());
  });
  EXPECT_EQ(0, result);
  EXPECT_TRUE(ui.Terminated());
}

TEST_F(MenuCommands, ShowLogsHandsOnlyAnExistingLogFolderToTheDesktopAsAFileAddress) {
  const boost::filesystem::path before = Log::logDirectory;
  const boost::filesystem::path logs = folder.path / "log #1 50%?";
  boost::filesystem::create_directories(logs);
  const Fl_Menu_Item* showLogs = nullptr;
  // Walks the rows after Preferences up to the item whose text is null, which ends the submenu.
  for (const Fl_Menu_Item* row = ui.Preferences() + 1; row->text != nullptr; ++row) {
    if (std::string(row->text) == Language::SShowLogs()) showLogs = row;
  }
  ASSERT_NE(nullptr, showLogs);
  // Calls the row's callback directly, without opening the menu.
  auto choose = [&] {
    showLogs->do_callback(reinterpret_cast<Fl_Widget*>(const_cast<Fl_Menu_Item*>(showLogs)),
                          showLogs->user_data());
  };

  // A missing folder, an empty path and a relative path are each tried before the real one. The
  // original directory is restored afterwards.
  Log::logDirectory = folder.path / "missing";
  choose();
  Log::logDirectory = "";
  choose();
  Log::logDirectory = "relative/logs";
  choose();
  Log::logDirectory = logs;
  choose();
  Log::logDirectory = before;

  // The folder name is percent-encoded in the address: the blank becomes %20, # becomes %23, %
  // becomes %25 and ? becomes %3F.
  const std::string expected = "file://" + folder.path.string() + "/log%20%231%2050%25%3F";
  EXPECT_TRUE(TestX::WaitUntil([&] { return !desktop.Opened().empty(); }));
  // The refused folders were asked first; only the real one reached the handler.
  EXPECT_TRUE(TestX::WaitUntil([&] { return desktop.Opened() == Strings{expected}; }))
      << (desktop.Opened().empty() ? "" : desktop.Opened().front());
}

TEST_F(MenuCommands, APopupIsNotOpenedAgainWhileItIsOpen) {
  platform->forwardAuthentication = false;
  StartBackend();  // opening reads the tracking state
  menutest::MovePointer(350, 250);
  menutest::Drive([&] { ui.cb_showMenu(nullptr); }, [&] {
    ASSERT_TRUE(WaitForPopup(ui).found);
    // The second ShowMenu runs on the toolkit's thread from another thread. It must return within
    // 10 seconds while the first popup is open.
    auto again = std::async(std::launch::async,
                            [&] { uitest::OnMain([&] { ui.ShowMenu(0, 0, ui.Rows()); }); });
    const bool returned = again.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    uitest::Key("Escape");
    // A second Escape closes a popup the second call may have opened.
    if (!returned) uitest::Key("Escape");
  });
  EXPECT_FALSE(ui.Terminated());
}

TEST_F(MenuCommands, RowsRebuiltWhileThePopupIsOpenLeadToTheProjectChosen) {
  platform->forwardAuthentication = false;
  StartBackend();
  SignIn();
  const Vantrell::ProjectMap rebuilt = {{7, {7, "Website"}}, {11, {11, "Eleven"}},
                                        {12, {12, "Twelve"}}};
  menutest::MovePointer(400, 200);
  menutest::Drive([&] { ui.cb_showMenu(nullptr); }, [&] {
    const menutest::PopupBox box = WaitForPopup(ui);
    ASSERT_TRUE(box.found);
    EXPECT_EQ((Strings{"Projects", "R&D", "@home", "Website", "Signed in as Ada", "Sign out",
                       "Preferences", "About", "Quit"}),
              box.labels);
    // A refresh arrives while the user looks at the menu.
    uitest::OnMain([&] { ui.ProjectListUpdated(rebuilt, Vantrell::NoProject); });
    // The click uses the positions read before the refresh. The row shown there as "Website" has
    // to lead to project 7.
    ClickRow(box, "Website");  // where the popup still shows it
  });
  ASSERT_TRUE(Pump([&] { return Back().isTracking(); }));
  EXPECT_EQ(7u, Back().TrackedProject().id);
  const auto rows = menutest::ProjectRows(ui.Rows());
  ASSERT_EQ(3u, rows.size());
  EXPECT_STREQ("Website", rows[0]->text);
  // The tracked project's row is checked in the rebuilt menu.
  EXPECT_TRUE(rows[0]->value());

  // A row that is gone by the time it is chosen does nothing.
  menutest::Drive([&] { ui.cb_showMenu(nullptr); }, [&] {
    const menutest::PopupBox box = WaitForPopup(ui);
    ASSERT_TRUE(box.found);
    uitest::OnMain([&] { ui.ProjectListUpdated({{7, {7, "Website"}}}, Vantrell::NoProject); });
    ClickRow(box, "Twelve");
  });
  // The loop is pumped for about 200 ms, so any effect of the click on the vanished row has had
  // time to run.
  for (int i = 0; i < 20; ++i) Fl::wait(0.01);
  EXPECT_EQ(7u, Back().TrackedProject().id);
  ASSERT_EQ(1u, menutest::ProjectRows(ui.Rows()).size());
}

}  // namespace

namespace {

TEST_F(MenuCommands, TheTimerButtonTogglesTrackingAndARefreshAsksTheServer) {
  platform->forwardAuthentication = false;
  StartBackend();
  SignIn();
  // No project has been tracked yet, so the toggle has nothing to resume.
  ui.cb_toggle(nullptr);  // nothing chosen yet: nothing to resume
  EXPECT_FALSE(Back().isTracking());
  Back().StartTracking(7);
  ASSERT_TRUE(Pump([&] { return State().status == TRACKING; }));
  // Toggling stops tracking, and toggling again resumes the same project 7.
  ui.cb_toggle(nullptr);
  EXPECT_FALSE(Back().isTracking());
  ui.cb_toggle(nullptr);
  EXPECT_TRUE(Back().isTracking());
  EXPECT_EQ(7u, Back().TrackedProject().id);

  size_t before = 0;
  // Counts the project-list requests the server has seen, so the refresh can be shown to add
  // exactly one.
  for (const auto& request : server->Requests()) before += request.path == "/api/v1/projects";
  const size_t lists = platform->Count(Kind::ProjectListUpdated);
  ui.updateProjects();
  ASSERT_TRUE(Pump([&] { return platform->Count(Kind::ProjectListUpdated) > lists; }));
  size_t after = 0;
  for (const auto& request : server->Requests()) after += request.path == "/api/v1/projects";
  EXPECT_EQ(before + 1, after);
  // The tracked project is listed with the "(*) " prefix, and the others keep their plain names.
  EXPECT_EQ((Strings{"R&D", "@home", "(*) Website"}), State().projects);
}

}  // namespace
