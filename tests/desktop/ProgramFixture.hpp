// The program `vantrell` as a user's desktop runs it: a private Xvfb with a window manager
// (openbox), a tray manager (trayer at the bottom of the screen, unless a test chooses another
// panel), a notification daemon (dunst)
// on a private session bus, private home and XDG folders, and an installation file that points
// at the development server on loopback. Windows are found and clicked as a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DesktopFixture.hpp"
#include "ProcessTestSupport.hpp"
#include "tests/support/DevServerProcess.hpp"

namespace Desktop {

// How a program run ended.
struct Ending {
  bool exited = false;
  int code = -1;
  int signal = 0;
};

// One run of the program, in a session of its own, its standard output and error going to
// `outputFd` (or a file of the fixture when -1). Without a terminal, as the desktop starts it;
// `withTerminal` gives it a controlling terminal of its own, as a shell does. Killed if still
// running at the end.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
          int outputFd, bool withTerminal = false);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return m_pid; }
  void Signal(int signal) const;
  // Waits for the end; nullopt when it is still running after `timeout`.
  std::optional<Ending> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool Running();

 private:
  pid_t m_pid = -1;
  int m_terminal = -1;  // our side of its terminal
  std::optional<Ending> m_ending;
};

// A top-level window (or the tray icon) on the screen.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The panel that holds the tray: the command that starts it and the window class its panel
// carries once it is on screen.
struct TrayPanel {
  std::vector<std::string> command;
  std::string panelClass;
};

// The desktop as its user sees it, through a connection of the test's own.
class Screen {
 public:
  explicit Screen(const std::string& display);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The program's icon inside the tray manager (WM_CLASS "vantrell", docked by XEmbed), 0
  // while not docked.
  unsigned long TrayIcon() const;
  int TrayIconCount() const;
  // A mapped window whose title is `title`, 0 when none.
  unsigned long WindowTitled(const std::string& title) const;
  // Mapped override-redirect top-level windows without a name (the toolkit's popup menus),
  // lowest first: a submenu comes after the menu it opens from.
  std::vector<unsigned long> Popups() const;
  // How the popup `window` looks to the keyboard: whether its rows are drawn yet, and the
  // first line (from its top) of the row drawn in the menu's selection colour, -1 when none.
  struct MenuLook {
    bool drawn = false;
    int highlighted = -1;
    bool operator==(const MenuLook& other) const {
      return drawn == other.drawn && highlighted == other.highlighted;
    }
  };
  MenuLook LookOf(unsigned long window) const;
  // The name of the tooltip window that is shown, empty when none.
  std::string Tooltip() const;
  Rect OnScreen(unsigned long window) const;
  // The whole screen, and the part of it that panels leave to windows (_NET_WORKAREA; the
  // whole screen while the window manager sets none).
  Rect Root() const;
  Rect WorkArea() const;
  // The colour most of the icon's non-background pixels have: "red", "green", "blue", "grey"
  // or "" when none stands out.
  std::string IconColour(unsigned long window) const;
  // The window's pixels as 0xRRGGBB, rows top first.
  std::vector<uint32_t> Pixels(unsigned long window) const;
  // The window the window manager says is active.
  unsigned long ActiveWindow() const;
  // The top-level frame that holds `window`.
  unsigned long TopLevel(unsigned long window) const;
  // Whether the window manager has taken the window over (it sets WM_STATE while it does).
  bool Managed(unsigned long window) const;
  // Maps a window of its own until the window manager frames it (false after `timeout`).
  bool WindowManagerFramesWindows(std::chrono::milliseconds timeout) const;

 private:
  struct Connection;
  std::unique_ptr<Connection> m_x;
};

// Each popup of the open menu with how it looks, lowest first.
using MenuView = std::vector<std::pair<unsigned long, Screen::MenuLook>>;

class ProgramTest : public TestX::DesktopTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The panel this test's desktop runs its tray in; trayer at the bottom, reserving no room.
  virtual TrayPanel Panel();

  // Starts the program with `args`; `outputFd` -1 sends its output to a file of the fixture.
  // `configHome` replaces the private XDG_CONFIG_HOME when given.
  std::unique_ptr<Program> Start(const std::vector<std::string>& args = {}, int outputFd = -1,
                                 const std::string& configHome = {}, bool withTerminal = false);

  // The program's log file and its text so far.
  boost::filesystem::path LogFile() const;
  std::string LogText() const;
  int LogCount(const std::string& text) const;
  bool WaitForLog(const std::string& text, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool RunningMarker() const;

  // Types the demo account into the sign-in window and waits until the client is signed in.
  bool SignIn();
  // The same up to the click on the sign-in button; false when no sign-in window came.
  bool SubmitSignIn();
  // Where `window` is once the window manager has framed it and it stays put: the manager may
  // move a window after it first shows, and on a busy machine a click placed from that first
  // place misses. Nullopt (with the desktop reported) when it never settles.
  std::optional<Rect> SettledPlace(unsigned long window);
  // Right-clicks the tray icon at its centre; returns the click point.
  std::pair<int, int> RightClickIcon();
  // The popup that opens after a right click on the icon (0 when none does); `clickedAt` gets
  // the click point.
  unsigned long OpenMenu(std::pair<int, int>* clickedAt = nullptr);
  // The first popup on the screen once one shows within `timeout`; 0 when none does.
  unsigned long WaitForPopup(std::chrono::milliseconds timeout);
  // What the open menus show, lowest first; empty while none is open.
  MenuView Menus() const;
  // Presses `key` in the open menu once every popup of it is drawn and holds still, then waits
  // until the key shows: another row highlighted, a submenu entered, the menu closed. The
  // toolkit reads keys that arrive together in one go, before its menu loop opens the submenu
  // of a highlighted row, so a key that needs the submenu must wait for it. False (with the
  // desktop reported) when the menu never settles or the key never shows.
  bool PressInMenu(const std::string& key);
  // Waits until the open menu has `count` popups, each drawn (a submenu opens by itself when
  // its row is highlighted).
  bool WaitForMenus(size_t count);
  // Walks the open menu with `keys`, each pressed once the last one shows, then Return; true
  // once the program ran the row `label` and the menu has closed.
  bool ChooseInMenu(const std::vector<std::string>& keys, const std::string& label);
  // Waits until the program's icon is docked and returns it.
  unsigned long WaitForIcon();
  // Xdotool on the test's display.
  int Xdotool(const std::vector<std::string>& args, std::string* output = nullptr);
  // Writes to the test's output what a failed wait leaves to explain it: the window tree, the
  // window and tray managers' logs, and the stacks of the managers and of the started programs
  // still running.
  void ReportDesktop(const std::string& what_was_awaited);

  // The command the program is started through (such as `ip netns exec NAME`); none unless a
  // test sets it.
  std::vector<std::string> launcher;
  TestProcess::TempFolder folder;
  boost::filesystem::path configHome;
  std::unique_ptr<TestProcess::ScopedEnv> password;
  std::unique_ptr<Testing::DevServerProcess> devServer;
  boost::filesystem::path installation;
  std::unique_ptr<TestX::ChildProcess> windowManager;
  std::unique_ptr<TestX::ChildProcess> trayManager;
  std::unique_ptr<Screen> screen;

 private:
  std::vector<pid_t> m_started;
};

}  // namespace Desktop
