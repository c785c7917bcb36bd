// The user interface of the notification area: the hidden toolkit window that owns the tray
// icon (its picture by state, its tooltip, its notifications and the clicks on it), and the
// platform's user interface, which pops the application menu up at the pointer.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <FL/Fl_Window.H>

#include "platforms/fltk-ui/Callback.hpp"
#include "platforms/fltk-ui/FLTK_UI.hpp"
#include "platforms/win32/MainThread.hpp"

namespace Host {
class TrayIcon;
class DesktopNotifications;
}  // namespace Host

class Widget;
struct IconImage;

// The toolkit event number under which the tray's mouse events reach TrayIcon::handle, the
// icon's callback message of the Windows shell.
constexpr int TRAY_CALLBACK_MESSAGE = 0x800;

class TrayIcon : public Fl_Window {
 public:
  TrayIcon();
  ~TrayIcon() override;  // leaves the notification area

  int handle(int msg) override;
  // Docks the icon (once) with the picture and tip set so far. The toolkit window itself is
  // never mapped; the host's tray icon is a window of its own.
  void show() override;
  // Takes the icon out of the notification area.
  void hide() override;

  // Shows the current picture and tip; false while the icon is not docked.
  bool Update();
  // The first 64 characters of `tip`.
  void SetTip(const std::string& tip);
  // A notification: the first 63 characters of `title` over the first 255 of `message`, for
  // 5 seconds; `icon` is a balloon icon (NIIF_NONE 0 .. NIIF_ERROR 3).
  void Notify(const std::string& message, const std::string& title, int icon);
  void rightCallback(Fl_Callback* callback, void* data) { rightClickCallback.set(callback, data); }
  // Shows built-in icon `id` (101-104); an unknown number leaves the icon as it was.
  bool SetIcon(int id);

  bool docked() const { return m_icon != nullptr; }
  int iconId() const { return m_iconId; }
  const std::string& tip() const { return m_tip; }

  // A mouse event on the icon as the tray reports it (Windows numbering), with the pointer's
  // place on the screen when it happened, posted: once the icon's event handling has returned,
  // a dialog that is open is raised instead, otherwise the event goes to handle as the
  // callback message.
  void OnMouse(unsigned event, int rootX, int rootY);
  // Where the pointer was when the event that handle is about happened; false outside handle.
  bool eventPoint(int& x, int& y) const;

 private:
  struct MouseEvent {
    unsigned event;
    int x, y;
  };
  static void DeliverPending(void* data);
  void ShowPicture(int id, const IconImage& picture);

  Callback rightClickCallback;
  Callback leftClickCallback;  // never set: left clicks do nothing
  int m_iconId = 101;
  int m_shownIconId = 0;  // the picture the docked icon was given; 0 before the first
  std::string m_tip = "<no tip>";
  // The mouse event that handle(TRAY_CALLBACK_MESSAGE) is about, while it runs.
  const MouseEvent* m_event = nullptr;
  std::deque<MouseEvent> m_pending;  // posted by OnMouse, not yet delivered
  std::unique_ptr<Host::TrayIcon> m_icon;
  std::unique_ptr<Host::DesktopNotifications> m_notifications;
};

class W32_UI : public FLTK_UI {
 public:
  W32_UI();

  int run() override;
  void quit() override;
  void ProjectUpdated(const Vantrell::Project& project) override;
  void TrackingStateUpdated(bool tracking) override;
  bool authorizationPrompt() override;
  void showStatus(Status s, std::string msg) override;
  void notify(NotificationType type, std::string message, std::string title) override;
  // The toolkit popup of the rows at (x, y) on the screen, its bottom at y; the chosen row's
  // command runs with the row as its widget.
  void ShowMenu(int x, int y, const Fl_Menu_Item* menu) override;
  // A right click on the tray icon opens the menu where the click was, read late or not.
  void cb_showMenu(Fl_Widget* widget) override;

  virtual void cb_toggleWidget(Fl_Widget* widget);
  virtual void cb_toggleConsole(Fl_Widget* widget);
  static void _cb_toggleConsole(Fl_Widget* widget, void* data);

  // Nothing of the Windows shell's messages reaches the toolkit on X11; always 0.
  int message(int event);
};

// The two windows of the notification area, built before main runs.
extern TrayIcon trayIcon;
extern Widget widget;
