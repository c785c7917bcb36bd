// The user interface on FLTK: the application menu (held by a menu bar that is never shown),
// its commands, the main event loop and the reactions to the back end's state changes. What a
// state looks like (icon, tooltip, balloons) is left to the platform's user interface.
#pragma once

#include <memory>
#include <string>

#include <FL/Fl_Menu_Bar.H>

#include "platforms/fltk-ui/MenuItemLocator.hpp"
#include "platforms/fltk-ui/UI.hpp"

class Fl_Widget;

class FLTK_UI : public UI {
 public:
  FLTK_UI();
  FLTK_UI(const FLTK_UI&) = delete;
  FLTK_UI& operator=(const FLTK_UI&) = delete;

  int run() override;
  void quit() override;
  void RequestAuthorization() override;
  void IdleConfirmation(const boost::posix_time::time_duration& elapsed,
                        Vantrell::Platform::IdleCallback callback) override;
  void ProjectListUpdated(const Vantrell::ProjectMap& projects,
                          const Vantrell::Project& active) override;
  void UserInfoUpdated(const Vantrell::UserInfo& info) override;
  void ProjectUpdated(const Vantrell::Project& project) override;
  void TrackingStateUpdated(bool tracking) override;
  void ClientStatusUpdated(const boost::property_tree::ptree& reply,
                           Vantrell::ClientStatus status) override;
  void ShowNotice(const std::string& message) override;
  void InstallationUnusable(const std::string& path, const std::string& reason) override;

  // Start-up hook of run; false ends run at once with -1.
  virtual bool initialize();
  // Shows the sign-in window modally; true when a user is signed in afterwards.
  virtual bool authorizationPrompt();
  // Asks the back end for a fresh project list.
  virtual void updateProjects();
  virtual void showStatus(Status s, std::string msg) = 0;
  virtual void notify(NotificationType type, std::string message, std::string title) = 0;
  // Pops the rows up at the screen point (x, y) and runs the chosen row's command.
  virtual void ShowMenu(int x, int y, const Fl_Menu_Item* menu);

  // Menu commands.
  virtual void cb_showMenu(Fl_Widget* widget);
  virtual void cb_exit(Fl_Widget* widget);
  virtual void cb_signin(Fl_Widget* widget);
  virtual void cb_signout(Fl_Widget* widget);
  virtual void cb_preferences(Fl_Widget* widget);
  virtual void cb_suspend(Fl_Widget* widget);
  virtual void cb_resume(Fl_Widget* widget);
  virtual void cb_toggle(Fl_Widget* widget);
  virtual void cb_help(Fl_Widget* widget);
  virtual void cb_about(Fl_Widget* widget);
  virtual void cb_showLogs(Fl_Widget* widget);
  virtual void cb_selectTask(Fl_Widget* widget);
  virtual void cb_projectInfo(Fl_Widget* widget);

  // Toolkit callbacks: `data` is the FLTK_UI whose command runs.
  static void _cb_showMenu(Fl_Widget* widget, void* data);
  static void _cb_exit(Fl_Widget* widget, void* data);
  static void _cb_signin(Fl_Widget* widget, void* data);
  static void _cb_suspend(Fl_Widget* widget, void* data);
  static void _cb_resume(Fl_Widget* widget, void* data);
  static void _cb_toggle(Fl_Widget* widget, void* data);
  static void _cb_about(Fl_Widget* widget, void* data);
  static void _cb_showLogs(Fl_Widget* widget, void* data);
  // The command of every project row: `data` is the project id, `widget` the chosen row.
  static void _cb_selectProject(Fl_Widget* widget, void* data);

 protected:
  // The toolkit's popup grabs the pointer through the first shown toolkit window and fails
  // without one (the notification-area icon is none): while no window is shown, an unmanaged
  // 1 x 1 window stands in for the popup's time, hidden again with the returned owner.
  static std::unique_ptr<Fl_Window> PopupAnchor();
  // Decides the rows that depend on the back end's state now, then pops the menu up at the
  // screen point (x, y): the command of a right click, once its point is known.
  void ShowMenuAt(int x, int y);
  ~FLTK_UI() = default;

  bool terminated = false;
  int exit_code = 0;  // what run returns
  Fl_Menu_Bar menu;
  Fl_Menu_Item_Locator<const char*> menu_whoAmI;
  Fl_Menu_Item_Locator<const char*> menu_signIn;
  Fl_Menu_Item_Locator<int> menu_start;
  Fl_Menu_Item_Locator<int> menu_stop;
  Fl_Menu_Item_Locator<int> menu_projects;
  Fl_Menu_Item_Locator<const char*> menu_preferences;

 private:
  // Inserts one project row at `index`, labelled with the name exactly as it stands.
  void insertProjectRow(int index, const Vantrell::Project& project);
};
