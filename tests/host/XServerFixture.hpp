// Real X servers for tests: a private Xvfb (or Xorg with the dummy driver for several
// monitors) on a display number of its own, input through XTEST and a test picture on the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace TestX {

// One monitor of an Xorg dummy server, in frame-buffer coordinates (the frame buffer's
// top-left is 0,0 and never negative).
struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Colour as 0xRRGGBB.
using Rgb = uint32_t;
inline int Red(Rgb c) { return (c >> 16) & 0xff; }
inline int Green(Rgb c) { return (c >> 8) & 0xff; }
inline int Blue(Rgb c) { return c & 0xff; }

// A picture of plain blocks, each of its own colour, for checking captures: upright, unskewed
// and in the right colours at every block's centre whatever the scale.
constexpr int kPatternBlockWidth = 160;
constexpr int kPatternBlockHeight = 128;
Rgb TestPattern(int x, int y);

// A running X server owned by the test; the destructor stops it.
class XServer {
 public:
  // Xvfb with one screen of the given depth, `extraArgs` added to its command line (for
  // example {"-extension", "MIT-SHM"} to leave shared memory out). Throws
  // std::runtime_error when it does not come up.
  static std::unique_ptr<XServer> StartXvfb(int width = 1280, int height = 1024, int depth = 24,
                                            const std::vector<std::string>& extraArgs = {});
  // Xorg with the dummy video driver: one frame buffer just large enough for every monitor,
  // the monitors defined through RandR in this order, monitors[primary] the primary one.
  // Needs root.
  // With `roomWidth` x `roomHeight` larger than the monitors, the frame buffer may later grow
  // to that size (Resize), and a mode of that size is offered to the output as well.
  static std::unique_ptr<XServer> StartXorgDummy(const std::vector<MonitorRect>& monitors,
                                                 size_t primary = 0, int roomWidth = 0,
                                                 int roomHeight = 0);

  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", for DISPLAY.
  const std::string& Display() const { return display_; }
  pid_t Pid() const { return pid_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Runs a program (looked up in PATH) with DISPLAY set to this server and waits for it.
  // Returns its exit status (-1 when it could not run or died of a signal); its standard
  // output goes into `output` when given, else to /dev/null.
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr) const;

  // Gives the frame buffer a new size with `xrandr --fb` (Xorg with room to grow); the test
  // picture painted after it covers the new size.
  void Resize(int width, int height);

  // Input through XTEST; each call returns after the server has processed it.
  void TapKey(const std::string& keysym = "a");
  void Click(int button = 1);
  void MovePointer(int x, int y);
  // Moves the pointer as a program does (XWarpPointer): the server reports no raw event.
  void WarpPointer(int x, int y);

  // Makes `colour(x, y)` (frame-buffer coordinates) the root window's background and paints
  // it, so the picture stays on screen whatever opens or closes above it.
  void PaintRoot(const std::function<Rgb(int x, int y)>& colour);

  // PaintRoot(TestPattern).
  void PaintTestPattern();

  // Turns the server's screen saver on (as `xset s activate`); any input ends it.
  void ActivateScreenSaver();

 private:
  struct Connection;
  XServer() = default;
  void Connect();

  pid_t pid_ = -1;
  std::string display_;
  int width_ = 0;
  int height_ = 0;
  std::string workDir_;  // Xorg's config and log; removed with the server
  std::unique_ptr<Connection> connection_;
};

// Sets DISPLAY for as long as it lives and puts the previous value back afterwards.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display);
  ~ScopedDisplay();
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  bool hadValue_ = false;
  std::string previous_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh Xvfb for each test, with DISPLAY pointing at it. Derive and override ScreenWidth
// and ScreenHeight for another screen size, or StartServer for another server (several
// monitors on an Xorg dummy, say).
class XServerTest : public ::testing::Test {
 protected:
  virtual int ScreenWidth() const { return 1280; }
  virtual int ScreenHeight() const { return 1024; }
  virtual std::unique_ptr<XServer> StartServer() const {
    return XServer::StartXvfb(ScreenWidth(), ScreenHeight());
  }
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<XServer> server;
  std::unique_ptr<ScopedDisplay> display;
};

}  // namespace TestX
