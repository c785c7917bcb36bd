// The desktop of the user-interface tests: one private Xvfb with openbox for the test process
// (the toolkit keeps one display connection for the life of the process), a look at windows
// from outside as a desktop sees them, real input through xdotool, the bells rung, the main
// thread's loop for work from a driving thread, and the real settings file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "tests/host/XServerFixture.hpp"
#include "tests/support/FakePlatform.hpp"

class Fl_Window;
class Fl_Widget;

namespace uitest {

// The process's desktop, started at first use: Xvfb 1280 x 1024, openbox managing it, the
// toolkit's "plastic" scheme, and a recording xdg-open first on PATH.
class Desktop {
 public:
  static Desktop& Get();
  const std::string& Display() const;
  int Width() const { return 1280; }
  int Height() const { return 1024; }
  // The addresses handed to xdg-open since the last call of ClearOpened, in order.
  std::vector<std::string> Opened() const;
  void ClearOpened();
  // Stops openbox and the server; the process must not touch the toolkit afterwards.
  void Stop();

 private:
  Desktop();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A window as the desktop sees it, through a connection of the test's own.
struct WindowInfo {
  unsigned long id = 0;  // the client window, 0 when not found
  int x = 0, y = 0;      // its top-left corner on the root window (inside any frame)
  int width = 0, height = 0;
  bool viewable = false;
  std::vector<std::string> states;  // _NET_WM_STATE atom names
  bool Has(const std::string& state) const;
};

class Observer {
 public:
  Observer();
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // The managed window titled `title` (_NET_CLIENT_LIST), if any.
  WindowInfo Find(const std::string& title);
  WindowInfo Info(unsigned long id);
  // Waits until a managed, viewable window titled `title` exists (and `also` holds for it).
  WindowInfo WaitFor(const std::string& title,
                     const std::function<bool(const WindowInfo&)>& also = nullptr);
  bool WaitGone(const std::string& title);
  // Waits until the manager keeps the window above the others (_NET_WM_STATE_ABOVE): the
  // request reaches it a moment after the window appears.
  bool WaitAbove(unsigned long id);
  unsigned long ActiveWindow();
  // Top-level client windows, bottom to top (_NET_CLIENT_LIST_STACKING).
  std::vector<unsigned long> Stacking();
  // Maps an ordinary window of another program titled `title`, asks for it to be activated as
  // a click on it would, and waits until it is managed; returns its id.
  unsigned long OpenOtherWindow(const std::string& title);
  // Asks the window manager to close the window as its title-bar button does.
  void CloseFromTitleBar(unsigned long id);
  // Bell names rung since the observer started or the last call (XkbBellNotify), waiting up
  // to `wait` for at least `atLeast` of them.
  std::vector<std::string> Bells(size_t atLeast = 0,
                                 std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The window manager's frame around the window: left, right, top, bottom (_NET_FRAME_EXTENTS).
  std::vector<long> FrameExtents(unsigned long id);
  // The bounding shape's rectangles as the server keeps them.
  struct Rect {
    int x, y, width, height;
  };
  std::vector<Rect> ShapeRectangles(unsigned long id);
  // What the screen shows inside the window (without its frame), as 0xRRGGBB, rows top first.
  std::vector<uint32_t> Pixels(const WindowInfo& window);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a program and waits for it: its exit status, -1 when it did not exit by itself.
int RunProgram(const std::vector<std::string>& args);

// Real input through xdotool; every call returns once the server has the events.
void Click(int x, int y, int button = 1);
void TypeText(const std::string& text);
void Key(const std::string& keys);
// Presses at (x0, y0), moves in steps to (x1, y1) and releases; with `ctrl` held throughout.
void Drag(int x0, int y0, int x1, int y1, bool ctrl = false);

// Clicks the middle of `widget` (read on the main thread) in the window shown at `window`.
void ClickWidget(const WindowInfo& window, Fl_Widget* widget, int button = 1);
// A widget's label, read on the main thread ("" for none).
std::string LabelOf(Fl_Widget* widget);

// Saves what the screen shows of the window and its frame as the PNG `file` (ImageMagick's
// import), once the toolkit has drawn everything pending. Returns whether the file was written.
bool SavePicture(Observer& observer, const WindowInfo& window, const std::string& file);

// Runs `work` on the main thread (inside whatever event loop it is in) and waits for it.
void OnMain(const std::function<void()>& work);
template <typename T>
T OnMainValue(const std::function<T()>& work) {
  T value{};
  OnMain([&] { value = work(); });
  return value;
}

// Runs `script` on a thread of its own while the main thread runs `modal` (a showModal call);
// if the script ends while `window` is still shown, the window is hidden so the test ends.
// Returns modal's result.
int DriveModal(Fl_Window& window, const std::function<int()>& modal,
               const std::function<void()>& script);

// A platform whose posted work runs in the toolkit's loop, as the real one's does.
class UiPlatform : public Testing::FakePlatform {
 public:
  using Testing::FakePlatform::FakePlatform;
  void PerformOnMainThread(GUICallback callback) override;
};

// The settings file of the tests: settings.json in `folder`, the token sealed under a key
// file of the test's own. The configuration's GetLocal and SetLocal use it while it is set.
void UseSettingsFolder(const boost::filesystem::path& folder);
boost::filesystem::path SettingsPath();
// Reads the file as stored (the token still sealed); empty when there is none.
boost::property_tree::ptree StoredSettings();
// The plain text of a sealed token; nothing when it is not sealed or does not open.
std::optional<std::string> Unseal(const std::string& sealed);
bool IsSealed(const std::string& text);

// Waits in real time, turning the toolkit's loop, until `done` holds.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));

struct TempFolder {
  TempFolder();
  ~TempFolder();
  const boost::filesystem::path path;
};

}  // namespace uitest
