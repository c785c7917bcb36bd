// The notification area's user interface on X11: the tray icon of the host layer behind the
// hidden toolkit window, the desktop's notifications for balloons, and the application menu as
// a toolkit popup built afresh from the live rows each time (invisible rows left out, checked,
// greyed and divided as the Windows popup showed them).
#include "platforms/win32/W32_UI.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_RGB_Image.H>
#include <boost/property_tree/ptree.hpp>

#include "backend/Log.hpp"
#include "backend/Utility.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Strings.hpp"
#include "platforms/fltk-ui/Beep.hpp"
#include "platforms/fltk-ui/MenuSnapshot.hpp"
#include "platforms/fltk-ui/Widget.hpp"
#include "platforms/host/DesktopNotifications.hpp"
#include "platforms/host/TrayIcon.hpp"
#include "platforms/host/Utf8Text.hpp"
#include "platforms/win32/IconImage.hpp"
#include "platforms/win32/PopupRows.hpp"
#include "platforms/win32/W32Platform.hpp"

namespace {

// The tray scales the picture to its own size; this one scales down well to any tray.
constexpr int kTrayPictureSize = 128;

// The blue program icon in the sizes a window manager asks for, as every window's icon. The
// toolkit turns the pictures into the windows' icon property at once, so they go afterwards.
void SetWindowIcons() {
  static bool set = false;
  if (set) return;
  set = true;
  std::vector<IconImage> images;
  std::vector<std::unique_ptr<Fl_RGB_Image>> icons;
  for (int size : {16, 32, 48, 128}) {
    IconImage image;
    if (LoadIconImage(101, size, image)) images.push_back(std::move(image));
  }
  std::vector<const Fl_RGB_Image*> list;
  for (const IconImage& image : images) {
    icons.push_back(std::make_unique<Fl_RGB_Image>(image.rgba.data(), image.size, image.size, 4));
    list.push_back(icons.back().get());
  }
  if (!list.empty()) Fl_Window::default_icons(list.data(), static_cast<int>(list.size()));
}

// Where the open menu goes, from the click point and the monitor the click is on: its bottom
// at the click, or its top there when the monitor has no room above; its left edge at the
// click, or its right edge there when the monitor has no room on the right; whole on the
// monitor either way, over a panel as much as beside one. `placed` once the menu is there.
struct MenuPlace {
  int clickX = 0, clickY = 0;
  int screenX = 0, screenY = 0, screenW = 0, screenH = 0;
  bool placed = false;
  int x = 0, y = 0;
};

// Run by every pass of the popup's loop before the display is flushed, so that the menu is
// drawn only where it belongs. The toolkit keeps a menu inside the work area of the monitor
// the pointer is on when it makes it, which for a click read late is wherever the pointer has
// gone since, and it scrolls a menu whose hovered row lies outside that work area: over a
// panel that keeps its room from other windows, the menu would jump away from the icon as
// soon as the pointer rests on its row nearest the panel. A menu that is whole on its monitor
// has no row to scroll to, so it is put back at once; a taller one is left to the toolkit.
void KeepAtClick(void* data) {
  MenuPlace& place = *static_cast<MenuPlace*>(data);
  Fl_Window* const open = Fl::grab();
  if (open == nullptr || !open->menu_window() || !open->shown()) return;
  if (!place.placed) {
    const int right = place.screenX + place.screenW, bottom = place.screenY + place.screenH;
    int x = place.clickX;
    if (x + open->w() > right) x = place.clickX - open->w();
    int y = place.clickY - open->h();
    if (y < place.screenY) y = place.clickY;
    place.x = std::max(place.screenX, std::min(x, right - open->w()));
    place.y = std::max(place.screenY, std::min(y, bottom - open->h()));
    place.placed = true;
  } else if (open->h() > place.screenH) {
    return;
  }
  if (open->x() != place.x || open->y() != place.y) open->position(place.x, place.y);
}

void OnTrayReadable(int, void* data) { static_cast<Host::TrayIcon*>(data)->Dispatch(); }
void OnNotificationsReadable(int, void* data) {
  static_cast<Host::DesktopNotifications*>(data)->Dispatch();
}

}  // namespace

// ---- TrayIcon ----

TrayIcon::TrayIcon() : Fl_Window(-10000, -10000, 1, 1, "no show") {
  border(0);
  box(FL_NO_BOX);
  // Never mapped: it only carries the icon's events to the menu's callback.
  set_override();
  end();
}

TrayIcon::~TrayIcon() { hide(); }

void TrayIcon::show() {
  if (docked()) return;
  m_icon = std::make_unique<Host::TrayIcon>(
      [this](Host::TrayMouseEvent event, int x, int y) { OnMouse(event, x, y); });
  m_shownIconId = 0;
  Fl::add_fd(m_icon->Fd(), FL_READ, &OnTrayReadable, m_icon.get());
  m_notifications = std::make_unique<Host::DesktopNotifications>();
  if (m_notifications->Fd() >= 0)
    Fl::add_fd(m_notifications->Fd(), FL_READ, &OnNotificationsReadable, m_notifications.get());
  Update();
}

void TrayIcon::hide() {
  Fl::remove_timeout(&TrayIcon::DeliverPending, this);
  m_pending.clear();
  if (docked()) {
    if (m_notifications->Fd() >= 0) Fl::remove_fd(m_notifications->Fd());
    m_notifications.reset();
    Fl::remove_fd(m_icon->Fd());
    m_icon.reset();
  }
  Fl_Window::hide();
}

bool TrayIcon::Update() {
  if (!docked()) return false;
  if (m_shownIconId != m_iconId) {
    IconImage picture;
    if (LoadIconImage(m_iconId, kTrayPictureSize, picture)) ShowPicture(m_iconId, picture);
  }
  m_icon->SetTooltip(m_tip);
  return true;
}

// The docked icon keeps its own copy of the picture, so the decoded one is not kept here.
void TrayIcon::ShowPicture(int id, const IconImage& picture) {
  m_icon->SetImage(picture.size, picture.size, picture.rgba.data());
  m_shownIconId = id;
}

void TrayIcon::SetTip(const std::string& tip) {
  m_tip = Host::FirstCharacters(Host::ValidUtf8(tip), Host::kTrayTooltipCharacters);
  Update();
}

void TrayIcon::Notify(const std::string& message, const std::string& title, int icon) {
  if (!docked()) return;
  m_notifications->Show(static_cast<Host::NotificationKind>(icon),
                        Host::FirstCharacters(Host::ValidUtf8(title), 63),
                        Host::FirstCharacters(Host::ValidUtf8(message), 255));
}

bool TrayIcon::SetIcon(int id) {
  IconImage picture;
  if (!LoadIconImage(id, kTrayPictureSize, picture)) {
    LOG_DEBUG("Failed to load icon id: " << id);
    return false;
  }
  m_iconId = id;
  if (docked() && m_shownIconId != id) ShowPicture(id, picture);
  return Update();
}

void TrayIcon::OnMouse(unsigned event, int rootX, int rootY) {
  // The icon's own event handling is on the stack here. What the event opens (the menu, a
  // dialog chosen in it) runs an event loop of its own, in which the program may end and take
  // the icon away; so it runs once that handling has returned, as the shell's posted callback
  // message does on Windows. The event keeps its point: by the time it is handled the pointer
  // may be anywhere.
  m_pending.push_back({event, rootX, rootY});
  if (m_pending.size() == 1) Fl::add_timeout(0.0, &TrayIcon::DeliverPending, this);
}

void TrayIcon::DeliverPending(void* data) {
  auto& self = *static_cast<TrayIcon*>(data);
  if (self.m_pending.empty()) return;  // taken out of the tray meanwhile
  const MouseEvent event = self.m_pending.front();
  self.m_pending.pop_front();
  // The next event is delivered from whatever loop this one opens, as the shell's queued
  // messages reach the window inside a menu's loop: a click while the menu is open (the
  // release of a double click, say) meets the open menu, not the next one.
  if (!self.m_pending.empty()) Fl::add_timeout(0.0, &TrayIcon::DeliverPending, data);
  // A dialog is waiting for an answer: bring it to the front rather than open the menu.
  if (Fl_Window* const modal = Fl::modal()) {
    modal->show();
    return;
  }
  // Put back also when a command chosen from the menu throws; an event delivered from inside
  // the menu's loop hands the outer one back when it is done.
  struct Handling {
    TrayIcon& icon;
    const MouseEvent* const outer;
    Handling(TrayIcon& icon, const MouseEvent& event) : icon(icon), outer(icon.m_event) {
      icon.m_event = &event;
    }
    ~Handling() { icon.m_event = outer; }
  } const handling(self, event);
  self.handle(TRAY_CALLBACK_MESSAGE);
}

bool TrayIcon::eventPoint(int& x, int& y) const {
  if (m_event == nullptr) return false;
  x = m_event->x;
  y = m_event->y;
  return true;
}

int TrayIcon::handle(int msg) {
  if (msg != TRAY_CALLBACK_MESSAGE) return Fl_Window::handle(msg);
  if (m_event == nullptr) return 0;
  switch (m_event->event) {
    case Host::TrayRightButtonUp:
    case Host::TrayRightButtonDoubleClick:
      rightClickCallback.invoke(this);
      return 1;
    case Host::TrayLeftButtonUp:
    case Host::TrayLeftButtonDoubleClick:
      leftClickCallback.invoke(this);
      return 1;
    case Host::TrayLeftButtonDown:
    case Host::TrayRightButtonDown:
    case Host::TrayMiddleButtonDown:
    case Host::TrayMiddleButtonUp:
    case Host::TrayMiddleButtonDoubleClick:
      return 1;
    default:
      return 0;  // moves: nothing to do
  }
}

// ---- the globals, in this order ----

TrayIcon trayIcon;
Widget widget(100, 35);

// ---- W32_UI ----

W32_UI::W32_UI() {
  if (!W32Platform::IsConsoleApp())
    menu_preferences.add(Language::SToggleDebugConsole(), 0, _cb_toggleConsole, this, 0);
  trayIcon.SetIcon(103);
  trayIcon.SetTip("Initializing");
  trayIcon.rightCallback(FLTK_UI::_cb_showMenu, this);
  // Every window's WM_CLASS is "vantrell", "Vantrell", as the tray icon's and the desktop
  // entry's StartupWMClass: the desktop groups the windows with the program.
  Fl_Window::default_xclass("vantrell");
  SetWindowIcons();
  trayIcon.show();
  widget.onrightclick(FLTK_UI::_cb_showMenu, this);
  widget.toggle.callback(FLTK_UI::_cb_toggle, this);
}

int W32_UI::run() { return FLTK_UI::run(); }

void W32_UI::quit() { FLTK_UI::quit(); }

void W32_UI::ProjectUpdated(const Vantrell::Project& project) {
  FLTK_UI::ProjectUpdated(project);
  if (project.id != Vantrell::NoProject.id)
    widget.toggle.activate();
  else
    widget.toggle.deactivate();
}

void W32_UI::TrackingStateUpdated(bool tracking) {
  FLTK_UI::TrackingStateUpdated(tracking);
  if (tracking) {
    widget.toggle.label("||");
    widget.toggle.tooltip(Language::SWidgetStop());
    widget.monitor();
  } else {
    widget.toggle.label(">");
    widget.toggle.tooltip(Language::SWidgetStart());
  }
}

bool W32_UI::authorizationPrompt() {
  const bool signedIn = FLTK_UI::authorizationPrompt();
  if (signedIn) {
    boost::property_tree::ptree config;
    config.put("account.api_token", Vantrell::Backend::Instance().APIToken());
    if (W32Platform* platform = W32Platform::Instance()) platform->SetLocal(config);
  }
  return signedIn;
}

void W32_UI::showStatus(Status s, std::string msg) {
  switch (s) {
    case OFFLINE: trayIcon.SetIcon(103); break;
    case ONLINE: trayIcon.SetIcon(104); break;
    case TRACKING: trayIcon.SetIcon(102); break;
    default: break;
  }
  trayIcon.SetTip(msg);
  widget.status_tooltip(msg);
}

void W32_UI::notify(NotificationType type, std::string message, std::string title) {
  int icon = 0;  // NIIF_NONE
  switch (type) {
    case INFO: icon = 1; break;
    case WARNING: icon = 2; break;
    case ERR: icon = 3; break;
    default: break;
  }
  LOG_DEBUG("Notify: " << message);
  trayIcon.Notify(message, title, icon);
}

void W32_UI::ShowMenu(int x, int y, const Fl_Menu_Item* rows) {
  // A click on the icon while the popup is open reaches us from the popup's own loop.
  static bool showing = false;
  if (showing) return;
  // Cleared also when something run inside the popup's loop throws, or the icon's menu
  // would never open again; cleared before the chosen row runs, which may open it again.
  struct Showing {
    Showing() { showing = true; }
    ~Showing() { showing = false; }
  } const shown;
  // Notifications keep running inside the popup's loop and may rebuild the live rows, so the
  // popup shows copies; the chosen row is looked up again among the live rows afterwards.
  const bool ours = rows == menu.menu();
  const MenuSnapshot snapshot(rows);
  const PopupRows popup(snapshot.rows());
  const std::unique_ptr<Fl_Window> anchor = PopupAnchor();
  // The shown top-level rows' labels, so that a log tells what the user was offered; project
  // names come from the server, so each is quoted as such.
  if (Log::IsEnabled(Log::Debug)) {
    std::string labels;
    for (const Fl_Menu_Item* row = popup.rows(); row->text != nullptr; row = row->next())
      labels += (labels.empty() ? "" : "; ") + Utility::CutText(row->text);
    LOG_DEBUG("Display popup: " << labels);
  }
  const Fl_Menu_Item* chosen = nullptr;
  if (!popup.empty()) {
    // The toolkit places a popup in the coordinates of the window of the last event; where
    // it puts the menu first matters little, as KeepAtClick moves it to the click at the
    // loop's first pass. Near it all the same: where the work area has room above the click
    // the popup's bottom goes at the click; elsewhere it is pulled down from a band around
    // the click that reaches into the work area, for a click on a panel that keeps its room
    // from it, which the toolkit opens just below the band, or just above it when there is
    // no room below.
    const int dx = Fl::event_x_root() - Fl::event_x();
    const int dy = Fl::event_y_root() - Fl::event_y();
    int workX = 0, workY = 0, workW = 0, workH = 0;
    Fl::screen_work_area(workX, workY, workW, workH, x, y);
    MenuPlace place;
    place.clickX = x;
    place.clickY = y;
    Fl::screen_xywh(place.screenX, place.screenY, place.screenW, place.screenH, x, y);
    // Taken off again also when something run inside the popup's loop throws.
    struct Keeping {
      MenuPlace& place;
      explicit Keeping(MenuPlace& place) : place(place) { Fl::add_check(&KeepAtClick, &place); }
      ~Keeping() { Fl::remove_check(&KeepAtClick, &place); }
    } const keeping(place);
    const int height = popup.height();
    if (y - height >= workY && y <= workY + workH) {
      chosen = popup.rows()->popup(x - dx, y - height - dy);
    } else {
      const int top = std::min(y - 1, workY + workH);
      const int bottom = std::max(y + 1, workY);
      chosen = popup.rows()->pulldown(x - dx, top - dy, 0, bottom - top);
    }
  }
  LOG_DEBUG("Destroy menu");
  if (anchor) anchor->hide();
  const Fl_Menu_Item* const source = chosen != nullptr ? popup.source(chosen) : nullptr;
  Fl_Menu_Item* row = nullptr;
  if (source != nullptr) {
    // The menu's own rows are read again: they may have been rebuilt while the popup was open.
    row = snapshot.match(source, ours ? menu.menu() : rows);
    // Rows of a submenu held by pointer are not copied; they are the live rows themselves.
    if (row == nullptr && !(source >= snapshot.rows() && source < snapshot.rows() + snapshot.rows()->size()))
      row = const_cast<Fl_Menu_Item*>(source);
  }
  showing = false;
  if (row == nullptr) {
    if (chosen != nullptr) LOG_DEBUG("Chosen row is gone: " << chosen->label());
    return;
  }
  LOG_DEBUG("Clicked: " << (row->label() ? row->label() : ""));
  if (row->callback() != nullptr) row->do_callback(reinterpret_cast<Fl_Widget*>(row), row->user_data());
}

void W32_UI::cb_showMenu(Fl_Widget* widget) {
  int x = 0, y = 0;
  if (widget == &trayIcon && trayIcon.eventPoint(x, y)) {
    ShowMenuAt(x, y);
    return;
  }
  FLTK_UI::cb_showMenu(widget);
}

void W32_UI::cb_toggleWidget(Fl_Widget*) {
  if (widget.shown()) {
    widget.hide();
  } else {
    widget.show();
    widget.monitor();
  }
  widget.save_state();
}

void W32_UI::cb_toggleConsole(Fl_Widget*) {
  if (W32Platform* platform = W32Platform::Instance()) platform->ToggleConsole();
}

void W32_UI::_cb_toggleConsole(Fl_Widget* widget, void* data) {
  static_cast<W32_UI*>(data)->cb_toggleConsole(widget);
}

int W32_UI::message(int) { return 0; }

UI& UI::Instance() {
  static W32_UI ui;
  return ui;
}

namespace FLTK {

void beep(int type) { play_beep(type); }

}  // namespace FLTK
