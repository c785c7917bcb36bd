// The application menu's rows and commands, the main event loop and the reactions to the back
// end's announcements: sign-in state, project list, tracked project, tracking, client status.
#include "platforms/fltk-ui/FLTK_UI.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>
#include <FL/filename.H>
#include <FL/fl_ask.H>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Utility.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Strings.hpp"
#include "platforms/fltk-ui/About.hpp"
#include "platforms/fltk-ui/ClientInfo.hpp"
#include "platforms/fltk-ui/IdlePrompt.hpp"
#include "platforms/fltk-ui/MenuLabel.hpp"
#include "platforms/fltk-ui/MenuLogFolder.hpp"
#include "platforms/fltk-ui/MenuSnapshot.hpp"
#include "platforms/fltk-ui/SignOn.hpp"

namespace {

// One row of the application menu as it starts out.
struct Row {
  const char* label;
  Fl_Callback* command;
  int flags;
};

// The rows in order, filled once per process; the submenu's and the menu's closing rows are
// added by the menu itself. Preferences starts without children.
const std::vector<Row>& rowTemplate() {
  static const std::vector<Row> rows = {
      {Language::SStartWorking(), FLTK_UI::_cb_resume, FL_MENU_INACTIVE | FL_MENU_DIVIDER},
      {Language::SStopWorking(), FLTK_UI::_cb_suspend, FL_MENU_DIVIDER},
      {Language::SNoProjects(), nullptr, FL_MENU_INACTIVE | FL_MENU_DIVIDER},
      {"WhoAmI", nullptr, FL_MENU_INACTIVE},
      {Language::SSignIn(), FLTK_UI::_cb_signin, FL_MENU_DIVIDER},
      {Language::SPreferences(), nullptr, FL_SUBMENU | FL_MENU_DIVIDER},
      {Language::SAbout(), FLTK_UI::_cb_about, 0},
      {Language::SQuit(), FLTK_UI::_cb_exit, 0},
  };
  return rows;
}

// The toolkit's insertion copies a label through a buffer of 1,024 bytes without a bound;
// longer labels go in through the placeholder path, which the toolkit does not parse.
constexpr size_t kLongestParsedLabel = 512;

// The toolkit compares labels with every "&" dropped when it looks for a row to replace.
std::string withoutAmpersands(const char* text) {
  std::string plain;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '&') plain += *c;
  }
  return plain;
}

// Whether the toolkit's insertion of `label` (as stored, escapes removed) would replace an
// existing top-level row instead of adding one: it does so for any plain row whose label
// matches, "&" ignored.
bool insertionWouldReplace(const Fl_Menu_Item* rows, const std::string& label) {
  if (rows == nullptr) return false;
  const std::string wanted = withoutAmpersands(label.c_str());
  for (const Fl_Menu_Item* row = rows; row->text != nullptr; row = next_row(row)) {
    if (!(row->flags & FL_SUBMENU) && withoutAmpersands(row->text) == wanted) return true;
  }
  return false;
}

// A label that no top-level row has, for inserting a row that is relabelled at once.
std::string placeholderLabel(const Fl_Menu_Item* rows) {
  std::string label = "#";
  while (insertionWouldReplace(rows, label)) label += "#";
  return label;
}

// The "time_delta" of a version reply as whole seconds, truncated toward zero; 0 when absent
// or not a number, and kept within what a duration can hold.
long wholeSeconds(const boost::property_tree::ptree& reply) {
  const double delta = reply.get<double>("time_delta", 0.0);
  if (!std::isfinite(delta)) return 0;
  constexpr double kLimit = 1e9;
  return static_cast<long>(std::trunc(std::max(-kLimit, std::min(kLimit, delta))));
}

}  // namespace

FLTK_UI::FLTK_UI() : menu(0, 0, 0, 0) {
  // Never shown: it must not become part of a window that happens to be under construction.
  if (menu.parent() != nullptr) menu.parent()->remove(menu);
  // The menu takes its own copy of every row (and its text), so it frees them itself.
  for (const Row& row : rowTemplate()) {
    menu.add(row.label, 0, row.command, row.command != nullptr ? this : nullptr, row.flags);
  }

  menu_start.locate(&menu, 0, 0);
  menu_stop.locate(&menu, 1, 0);
  menu_projects.locate(&menu, 2, 0);
  menu_whoAmI.locate(&menu, Language::SPreferences(), -2);
  menu_signIn.locate(&menu, Language::SPreferences(), -1);
  menu_preferences.locate(&menu, Language::SPreferences(), 0);

  // The who-am-I row shows the user's name: drawn as it stands, no "@" symbols or "&" marks.
  if (Fl_Menu_Item* const whoAmI = menu_whoAmI) whoAmI->labeltype(FLTK::literal_labeltype());

  menu_whoAmI.hide();
  menu_signIn.show();
  menu_start.hide();
  menu_stop.hide();
  menu_projects.hide();

  Fl::lock();

  menu_preferences.add(Language::SShowLogs(), 0, _cb_showLogs, this, 0);

  Fl::scheme("plastic");
}

int FLTK_UI::run() {
  VANTRELL_PROTECTED_BEGIN
  menu_preferences.visible(menu_preferences.has_submenu());
  showStatus(OFFLINE, Language::SStatusNotSignedIn());
  if (!initialize()) return -1;
  LOG_DEBUG("Entering Run loop");
  // The timed wait: the untimed one returns at once while no toolkit window is shown, which
  // would turn this loop into a busy one.
  while (!terminated) Fl::wait(1e20);
  VANTRELL_PROTECTED_END_PROPAGATING
  LOG_DEBUG("Run loop exited");
  return exit_code;
}

void FLTK_UI::quit() { terminated = true; }

bool FLTK_UI::initialize() { return true; }

void FLTK_UI::RequestAuthorization() {
  LOG_DEBUG("RequestAuthorization");
  FLTK::beep(FL_BEEP_ERROR);
  authorizationPrompt();
  LOG_DEBUG("Exit");
}

bool FLTK_UI::authorizationPrompt() {
  SignOn window;
  window.showModal();
  return Vantrell::Backend::Instance().LoggedIn();
}

void FLTK_UI::updateProjects() { Vantrell::Backend::Instance().RefreshProjects(); }

void FLTK_UI::IdleConfirmation(const boost::posix_time::time_duration& elapsed,
                               Vantrell::Platform::IdleCallback callback) {
  LOG_DEBUG("IdleConfirmation");
  IdlePrompt prompt(elapsed, callback);
  prompt.showModal();
  LOG_DEBUG("Exit");
}

void FLTK_UI::ShowNotice(const std::string& message) { notify(ERR, message, ""); }

void FLTK_UI::UserInfoUpdated(const Vantrell::UserInfo& info) {
  LOG_DEBUG("UserInfo updated");
  if (info.user_id == Vantrell::NoUser.user_id) {
    menu_whoAmI.hide();
    menu_signIn.label(Language::SSignIn());
    menu_projects.hide();
    showStatus(OFFLINE, Language::SStatusNotSignedIn());
    return;
  }
  menu_whoAmI.label(Language::SSignedInAs(info.name.c_str()));
  menu_whoAmI.show();
  menu_signIn.label(Language::SSignOut());
  menu_projects.show();
  showStatus(ONLINE, Language::SStatusIdle());
  notify(INFO, Language::SStatusSignedIn(info.name.c_str()), "");
}

void FLTK_UI::insertProjectRow(int index, const Vantrell::Project& project) {
  void* const id = reinterpret_cast<void*>(static_cast<uintptr_t>(project.id));
  const std::string escaped = FLTK::escape_menu_label(project.name);
  // The toolkit's insertion replaces a top-level row whose label matches instead of adding
  // one, so a project named like another row ("Quit", a second project of the same name)
  // goes in under a label of its own and gets its name afterwards, unparsed.
  if (escaped.size() <= kLongestParsedLabel && !insertionWouldReplace(menu.menu(), project.name)) {
    menu.insert(index, escaped.c_str(), 0, _cb_selectProject, id, FL_MENU_RADIO);
  } else {
    menu.insert(index, placeholderLabel(menu.menu()).c_str(), 0, _cb_selectProject, id,
                FL_MENU_RADIO);
    menu.replace(index, project.name.c_str());
  }
  Fl_Menu_Item* const row = const_cast<Fl_Menu_Item*>(menu.menu()) + index;
  row->labeltype(FLTK::literal_labeltype());
}

void FLTK_UI::ProjectListUpdated(const Vantrell::ProjectMap& projects, const Vantrell::Project&) {
  int idx = menu_projects.index();
  const Fl_Menu_Item* caption = menu_projects;
  if (caption == nullptr) return;
  if (!(caption->flags & FL_MENU_DIVIDER)) {
    while (menu.menu()[idx + 1].text != nullptr && !(menu.menu()[idx + 1].flags & FL_MENU_DIVIDER)) {
      menu.remove(idx + 1);
    }
    menu.remove(idx + 1);
  }
  menu_projects->flags &= ~FL_MENU_DIVIDER;

  for (const auto& entry : projects) {
    const Vantrell::Project& project = entry.second;
    LOG_DEBUG("Project: " << project.id << " - " << project.name);
    ++idx;
    insertProjectRow(idx, project);
    if (project.id == Vantrell::Backend::Instance().TrackedProject().id) {
      LOG_DEBUG("Marking project : " << project.name);
      const_cast<Fl_Menu_Item*>(menu.menu())[idx].flags = FL_MENU_RADIO | FL_MENU_VALUE;
    }
  }

  menu_projects.label(projects.empty() ? Language::SNoProjects() : Language::SProjects());
  const_cast<Fl_Menu_Item*>(menu.menu())[idx].flags |= FL_MENU_DIVIDER;
}

void FLTK_UI::ProjectUpdated(const Vantrell::Project& project) {
  if (project.id != Vantrell::NoProject.id) {
    showStatus(TRACKING, Language::SStatusTrackingProject(project.name.c_str()));
    notify(INFO, Language::SNotifyTrackingProject(project.name.c_str()), "");
    return;
  }
  notify(INFO, Language::SNotifyIdle(), "");
}

void FLTK_UI::TrackingStateUpdated(bool tracking) {
  LOG_DEBUG("Tracking: " << (tracking ? 1 : 0));
  if (!tracking) showStatus(ONLINE, Language::SStatusIdle());
}

void FLTK_UI::ClientStatusUpdated(const boost::property_tree::ptree& reply,
                                  Vantrell::ClientStatus status) {
  const std::string download_url = reply.get<std::string>("download_url", "");
  LOG_DEBUG("Client Status: " << static_cast<int>(status) << " - " << download_url);
  std::string message;
  std::string url;
  switch (status) {
    case Vantrell::ClientCurrent:
      return;
    case Vantrell::ClientOutdated:
      message = Language::SClientOutdated();
      url = download_url;
      break;
    case Vantrell::ClientWrongTime:
      message = Language::SClientWrongTime(
          Utility::ConvertDurationToText(boost::posix_time::seconds(wholeSeconds(reply))).c_str());
      break;
    case Vantrell::ClientUnknown:
      message = Language::SClientUnknown();
      break;
    case Vantrell::ClientUnsupported:
      message = Language::SClientUnsupported();
      url = download_url;
      break;
    default:
      message = "ERROR: Unknown server response.";
      break;
  }
  {
    ClientInfo window(message, url);
    FLTK::beep(FL_BEEP_MESSAGE);
    window.showModal();
  }
  if (!Vantrell::Backend::Instance().IsClientValid()) quit();
}

void FLTK_UI::InstallationUnusable(const std::string& path, const std::string& reason) {
  std::string why = reason;
  if (!why.empty()) why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
  const std::string message = "The installation file cannot be used:\n" + path + "\n" + why +
                              ".\nThe administrator must mend it before Vantrell can run.";
  LOG_INFO("Installation message: " << message);
  // Set first: a stop signal that closes the window ends the run for the same reason.
  exit_code = kInstallationUnusableExitCode;
  {
    ClientInfo window(message, "");
    FLTK::beep(FL_BEEP_ERROR);
    window.showModal();
  }
  quit();
}

void FLTK_UI::ShowMenu(int x, int y, const Fl_Menu_Item* rows) {
  static bool showing = false;
  if (showing) return;
  // Cleared also when a command throws, so that the menu still opens afterwards.
  struct Showing {
    Showing() { showing = true; }
    ~Showing() { showing = false; }
  } const guard;
  // Notifications keep running in the popup's own event loop and may rebuild the live rows,
  // so the popup shows a copy; the chosen row is then looked up again among the live rows.
  const bool ours = rows == menu.menu();
  const MenuSnapshot snapshot(rows);
  const std::unique_ptr<Fl_Window> anchor = PopupAnchor();
  const Fl_Menu_Item* const chosen = snapshot.rows()->popup(
      x + Fl::event_x() - Fl::event_x_root(), y + Fl::event_y() - Fl::event_y_root());
  Fl_Menu_Item* const row = chosen != nullptr ? snapshot.match(chosen, ours ? menu.menu() : rows)
                                              : nullptr;
  if (chosen != nullptr && row == nullptr) LOG_DEBUG("Chosen row is gone: " << chosen->text);
  if (anchor) anchor->hide();
  if (row != nullptr && row->callback() != nullptr) {
    row->do_callback(reinterpret_cast<Fl_Widget*>(row), row->user_data());
  }
}

std::unique_ptr<Fl_Window> FLTK_UI::PopupAnchor() {
  if (Fl::first_window() != nullptr) return nullptr;
  auto anchor = std::make_unique<Fl_Window>(-10000, -10000, 1, 1);
  anchor->end();
  anchor->border(0);
  anchor->set_override();
  anchor->show();
  return anchor;
}

void FLTK_UI::cb_showMenu(Fl_Widget* widget) {
  // A toolkit window calls this while it handles the click, whose point the event carries:
  // the menu opens there however late the click is read, not wherever the pointer is by then.
  // Without a widget there is no click to go by.
  int x = Fl::event_x_root();
  int y = Fl::event_y_root();
  if (widget == nullptr) Fl::get_mouse(x, y);
  ShowMenuAt(x, y);
}

void FLTK_UI::ShowMenuAt(int x, int y) {
  // The sign-in row says what the back end is when the menu opens, as the Start and Stop rows
  // do: a stored sign-in that succeeded while the click waited offers "Sign out" even before
  // the user's details have come and named the user.
  const bool signedIn = Vantrell::Backend::Instance().LoggedIn();
  menu_signIn.label(signedIn ? Language::SSignOut() : Language::SSignIn());
  if (!signedIn) menu_whoAmI.hide();
  setVisible(menu_stop, Vantrell::Backend::Instance().isTracking());
  setVisible(menu_start, !Vantrell::Backend::Instance().isTracking() &&
                             Vantrell::Backend::Instance().TrackedProject().id !=
                                 Vantrell::NoProject.id);
  setActive(menu_start, Vantrell::Backend::Instance().TrackedProject().id != Vantrell::NoProject.id);
  ShowMenu(x, y, menu.menu());
}

void FLTK_UI::cb_exit(Fl_Widget*) { quit(); }

void FLTK_UI::cb_signin(Fl_Widget*) {
  Vantrell::Backend::Instance().Logout();
  authorizationPrompt();
}

void FLTK_UI::cb_signout(Fl_Widget*) { Vantrell::Backend::Instance().Logout(); }

void FLTK_UI::cb_preferences(Fl_Widget*) {}

void FLTK_UI::cb_suspend(Fl_Widget*) { Vantrell::Backend::Instance().StopTracking(); }

void FLTK_UI::cb_resume(Fl_Widget*) { Vantrell::Backend::Instance().StartTracking(0); }

void FLTK_UI::cb_toggle(Fl_Widget* widget) {
  if (Vantrell::Backend::Instance().isTracking()) {
    cb_suspend(widget);
  } else {
    cb_resume(widget);
  }
}

void FLTK_UI::cb_help(Fl_Widget*) {}

void FLTK_UI::cb_about(Fl_Widget*) {
  About window;
  window.showModal();
}

void FLTK_UI::cb_showLogs(Fl_Widget*) {
  const std::string folder = Log::GetLogDir().string();
  LOG_DEBUG("Open log dir : " << folder);
  const std::string uri = FLTK::log_folder_uri(folder);
  if (uri.empty()) {
    LOG_ERROR("Not opening the log folder: \"" << folder << "\" is not an existing folder");
    return;
  }
  fl_open_uri(uri.c_str());
}

void FLTK_UI::cb_selectTask(Fl_Widget* widget) {
  LOG_DEBUG("Select Task: " << static_cast<const void*>(widget));
  LOG_DEBUG("Select Task: " << static_cast<const void*>(this));
  LOG_DEBUG("Select Task: " << (widget != nullptr ? widget->user_data() : nullptr));
}

void FLTK_UI::cb_projectInfo(Fl_Widget*) {}

void FLTK_UI::_cb_showMenu(Fl_Widget* widget, void* data) {
  static_cast<FLTK_UI*>(data)->cb_showMenu(widget);
}
void FLTK_UI::_cb_exit(Fl_Widget* widget, void* data) { static_cast<FLTK_UI*>(data)->cb_exit(widget); }
void FLTK_UI::_cb_signin(Fl_Widget* widget, void* data) {
  static_cast<FLTK_UI*>(data)->cb_signin(widget);
}
void FLTK_UI::_cb_suspend(Fl_Widget* widget, void* data) {
  static_cast<FLTK_UI*>(data)->cb_suspend(widget);
}
void FLTK_UI::_cb_resume(Fl_Widget* widget, void* data) {
  static_cast<FLTK_UI*>(data)->cb_resume(widget);
}
void FLTK_UI::_cb_toggle(Fl_Widget* widget, void* data) {
  static_cast<FLTK_UI*>(data)->cb_toggle(widget);
}
void FLTK_UI::_cb_about(Fl_Widget* widget, void* data) {
  static_cast<FLTK_UI*>(data)->cb_about(widget);
}
void FLTK_UI::_cb_showLogs(Fl_Widget* widget, void* data) {
  static_cast<FLTK_UI*>(data)->cb_showLogs(widget);
}

void FLTK_UI::_cb_selectProject(Fl_Widget* widget, void* data) {
  const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
  LOG_DEBUG("Select Project: " << id);
  Vantrell::Backend::Instance().StartTracking(id);
  // The popup hands over the chosen row itself as the widget.
  Fl_Menu_Item* const row = reinterpret_cast<Fl_Menu_Item*>(widget);
  LOG_DEBUG("Item: " << static_cast<const void*>(row));
  if (row != nullptr) row->setonly();
}
