// The program's icon in the desktop's notification area (system tray): its picture, its
// tooltip and the mouse events on it. Docks with whatever tray manager the desktop runs, now
// or when one appears later; X11 and the tray protocol stay in the implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Host {

// Mouse events on the icon, numbered as the Windows shell reports them to an icon's owner
// (WM_MOUSEMOVE ... WM_MBUTTONDBLCLK), so code written against those numbers works as is.
// A double click arrives as Down, Up, DoubleClick, Up: the second press is the DoubleClick.
enum TrayMouseEvent : unsigned {
  TrayMouseMove = 0x0200,
  TrayLeftButtonDown = 0x0201,
  TrayLeftButtonUp = 0x0202,
  TrayLeftButtonDoubleClick = 0x0203,
  TrayRightButtonDown = 0x0204,
  TrayRightButtonUp = 0x0205,
  TrayRightButtonDoubleClick = 0x0206,
  TrayMiddleButtonDown = 0x0207,
  TrayMiddleButtonUp = 0x0208,
  TrayMiddleButtonDoubleClick = 0x0209,
};

// At most this many characters (not bytes) of a tooltip are shown, as in the Windows shell.
constexpr size_t kTrayTooltipCharacters = 64;

// One icon, docked while the object lives. Single-threaded: construct, use and destroy it on
// one thread (the user interface's), which also runs Dispatch. It owns no thread and wakes
// nobody while nothing happens: the owner's event loop watches Fd() for reading and calls
// Dispatch when it is readable, for example
//   Fl::add_fd(icon.Fd(), FL_READ, [](int, void* p) { static_cast<Host::TrayIcon*>(p)->Dispatch(); }, &icon);
class TrayIcon {
 public:
  // Told of every mouse event on the icon, from inside Dispatch. rootX/rootY: the pointer on
  // the screen (root-window coordinates) when the event happened, for example where a popup
  // menu opens after TrayRightButtonUp. It returns without running an event loop (a menu, a
  // dialog) and without destroying the icon: Dispatch goes on with the icon's state after it,
  // so such work is posted to run after Dispatch has returned.
  using MouseCallback = std::function<void(TrayMouseEvent event, int rootX, int rootY)>;

  // Opens its own connection to `displayName` ($DISPLAY when empty) and asks the tray
  // manager of the default screen to dock the icon. Throws Host::DisplayError when the
  // display cannot be opened. Without a tray manager it logs one Error record and docks as
  // soon as one starts; a tray manager that is restarted gets the icon again, and so does one
  // that lets go of it while it runs (up to three times a minute).
  explicit TrayIcon(MouseCallback onMouse, const std::string& displayName = {});
  // Leaves the tray.
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The picture: `width` x `height` pixels of 4 bytes each, red, green, blue, alpha (not
  // premultiplied; what PNG decoders such as Fl_PNG_Image give), rows top first, `rowBytes`
  // apart (0: width * 4). Copied; scaled to the size the tray gives the icon, keeping its
  // proportions, and drawn over the tray's own background. Until the first call the icon is
  // empty (the tray's background).
  void SetImage(int width, int height, const uint8_t* rgba, int rowBytes = 0);

  // The tooltip (UTF-8) shown while the pointer rests on the icon; its first
  // kTrayTooltipCharacters characters. Empty: no tooltip.
  void SetTooltip(const std::string& text);

  // Readable whenever Dispatch has something to do (X events, the tooltip's delay).
  int Fd() const;
  // Handles whatever is pending without blocking; calls the MouseCallback.
  void Dispatch();

  // Whether a tray manager holds the icon now.
  bool IsDocked() const;

  // For tests only: `pause` runs at the end of every Dispatch, after its last look at the
  // connection, where a busy moment of the process (another thread, the scheduler) may fall.
  void SetBusyMomentForTests(std::function<void()> pause);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Host
