// Starts and stops private X servers for tests (Xvfb, or Xorg with the dummy driver), finds a
// free display number through -displayfd, and drives them through XTEST and the root window.
#include "XServerFixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

// The process environment, which EnvironmentWithDisplay copies for children started by Run.
extern char** environ;

namespace TestX {
namespace {

// The fd number the server writes its display number to; high enough to be free in the child.
constexpr int kDisplayFd = 100;

// Used to put the server's log into a start failure; a file that cannot be opened yields an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// mkdtemp replaces the trailing XXXXXX in place, hence the writable pattern.data(); ~XServer
// removes the directory.
std::string MakeWorkDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrell-x-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  return pattern;
}

// The pointers refer into `strings`, which must outlive the result and stay unchanged; the
// trailing nullptr ends the list as exec and spawn expect.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Environment of this process with DISPLAY replaced.
std::vector<std::string> EnvironmentWithDisplay(const std::string& display) {
  // Every existing DISPLAY entry is dropped before one is appended, so the child sees exactly one.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

// Waits for the child to end, up to `timeout`; true when it ended.
bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // WNOHANG keeps the loop polling every 5 ms; ECHILD means there is no such child left to wait
    // for, which counts as ended.
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StopProcess(pid_t pid) {
  // kill with 0 or a negative pid would signal a whole process group or every process, so such
  // values are skipped.
  if (pid <= 0) return;
  int status = 0;
  kill(pid, SIGTERM);
  if (WaitForExit(pid, std::chrono::seconds(10), &status)) return;
  kill(pid, SIGKILL);
  WaitForExit(pid, std::chrono::seconds(10), &status);
}

// Starts an X server whose arguments get "-displayfd N" appended, and returns its pid and
// the display number it chose. Its output goes to `logPath`.
std::pair<pid_t, int> LaunchServer(std::vector<std::string> args, const std::string& logPath) {
  int fds[2];
  // Close-on-exec keeps both ends out of the server; the child's dup2 below gives the write end a
  // copy at fd 100 that survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  args.push_back("-displayfd");
  args.push_back(std::to_string(kDisplayFd));
  std::vector<char*> argv = CStrings(args);
  // Taken before fork so the child can tell that its parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test process may have threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent already exited, the death signal would never come and the server would outlive
    // the test.
    if (getppid() != parent) _exit(127);
    // Failed opens are tolerated; the child then keeps the inherited descriptor.
    const int devnull = open("/dev/null", O_RDONLY);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devnull >= 0) dup2(devnull, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // dup2 clears close-on-exec on the new descriptor, so the server can write its display number
    // to fd 100.
    dup2(fds[1], kDisplayFd);
    setpgid(0, 0);  // keyboard signals of the test's terminal do not reach the server
    // execvp searches PATH; on failure the child exits and the pipe closes, which the parent sees
    // as end of file.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Without closing the parent's write end, the read below would never see end of file if the
  // server died.
  close(fds[1]);

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads until a full line arrives, within 60 seconds in all; the time left is computed afresh
  // before each poll.
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // A timeout, a poll error or end of file without a newline stops the server and reports its log.
  if (text.find('\n') == std::string::npos) {
    StopProcess(pid);
    throw std::runtime_error(args[0] + " did not start: " + ReadFile(logPath));
  }
  // stoi parses the leading number, so "1\n" gives display 1, used as ":1".
  return {pid, std::stoi(text)};
}

}  // namespace

// Owns the test's own connection; a null display after a failed open is simply not closed.
struct XServer::Connection {
  ::Display* display = nullptr;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

// Each block gets channels in 30..229. Example: bx = 3, by = 1 gives r = 30 + 111 = 141, g = 30 +
// 53 = 83, b = 30 + (5 * 29) % 200 = 175, so 0x8D53AF.
Rgb TestPattern(int x, int y) {
  const int bx = x / kPatternBlockWidth;
  const int by = y / kPatternBlockHeight;
  const int r = 30 + (bx * 37) % 200;
  const int g = 30 + (by * 53) % 200;
  const int b = 30 + ((bx + 2 * by) * 29) % 200;
  return static_cast<Rgb>(r << 16 | g << 8 | b);
}

std::unique_ptr<XServer> XServer::StartXvfb(int width, int height, int depth,
                                            const std::vector<std::string>& extraArgs) {
  std::unique_ptr<XServer> server(new XServer());
  server->workDir_ = MakeWorkDir();
  server->width_ = width;
  server->height_ = height;
  const std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // -noreset keeps the server from resetting when its last client disconnects; -nolisten tcp
  // limits it to local connections.
  std::vector<std::string> args = {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto [pid, number] = LaunchServer(args, server->workDir_ + "/server.log");
  server->pid_ = pid;
  server->display_ = ":" + std::to_string(number);
  server->Connect();
  return server;
}

// The frame buffer spans the monitors' bounding box from the origin: monitors 1920x1080 at 0,0 and
// 1280x1024 at 1920,0 give 3200x1080. A larger room adds a second mode and a bigger Virtual size
// for Resize to grow into.
std::unique_ptr<XServer> XServer::StartXorgDummy(const std::vector<MonitorRect>& monitors,
                                                 size_t primary, int roomWidth, int roomHeight) {
  if (primary >= monitors.size()) throw std::invalid_argument("StartXorgDummy: no such primary");
  std::unique_ptr<XServer> server(new XServer());
  server->workDir_ = MakeWorkDir();
  int width = 0;
  int height = 0;
  for (const auto& m : monitors) {
    width = std::max(width, m.x + m.width);
    height = std::max(height, m.y + m.height);
  }
  server->width_ = width;
  server->height_ = height;
  const int virtualWidth = std::max(width, roomWidth);
  const int virtualHeight = std::max(height, roomHeight);

  // One mode of the whole frame buffer at about 60 Hz (the dummy driver needs no more), and
  // one of the room it may grow to.
  auto modeline = [](int w, int h) {
    // Four pixels of blanking per axis; the clock is htotal * vtotal * 60 / 1e6 MHz, e.g. 1024x768
    // gives 1028 * 772 * 60 / 1e6 = 47.62.
    const int htotal = w + 4;
    const int vtotal = h + 4;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%.2f", htotal * static_cast<double>(vtotal) * 60.0 / 1e6);
    std::ostringstream line;
    line << "  Modeline \"" << w << "x" << h << "\" " << clock << " " << w << " " << w + 1 << " "
         << w + 2 << " " << htotal << " " << h << " " << h + 1 << " " << h + 2 << " " << vtotal
         << "\n";
    return line.str();
  };
  const std::string mode = std::to_string(width) + "x" + std::to_string(height);
  const std::string roomMode = std::to_string(virtualWidth) + "x" + std::to_string(virtualHeight);
  // The second modeline and mode are added only when the room differs, so no mode is listed twice.
  const bool room = roomMode != mode;
  std::ostringstream conf;
  // VideoRam is in KiB: the room's 32-bit pixels plus 4096 KiB, e.g. 3200x1080 gives 13824000 /
  // 1024 + 4096 = 17596. Device auto-adding is off, so no input devices are picked up.
  conf << "Section \"ServerFlags\"\n"
          "  Option \"AutoAddDevices\" \"false\"\n"
          "  Option \"AutoEnableDevices\" \"false\"\n"
          "  Option \"DontVTSwitch\" \"true\"\n"
          "EndSection\n"
          "Section \"Device\"\n"
          "  Identifier \"dummy\"\n"
          "  Driver \"dummy\"\n"
       << "  VideoRam " << (static_cast<long>(virtualWidth) * virtualHeight * 4 / 1024 + 4096) << "\n"
       << "EndSection\n"
          "Section \"Monitor\"\n"
          "  Identifier \"monitor\"\n"
          "  HorizSync 1.0 - 5000.0\n"
          "  VertRefresh 1.0 - 500.0\n"
       << modeline(width, height) << (room ? modeline(virtualWidth, virtualHeight) : "")
       << "EndSection\n"
          "Section \"Screen\"\n"
          "  Identifier \"screen\"\n"
          "  Device \"dummy\"\n"
          "  Monitor \"monitor\"\n"
          "  DefaultDepth 24\n"
          "  SubSection \"Display\"\n"
          "    Depth 24\n"
       << "    Modes \"" << mode << "\"" << (room ? " \"" + roomMode + "\"" : "") << "\n"
       << "    Virtual " << virtualWidth << " " << virtualHeight << "\n"
       << "  EndSubSection\n"
          "EndSection\n"
          "Section \"ServerLayout\"\n"
          "  Identifier \"layout\"\n"
          "  Screen \"screen\"\n"
          "EndSection\n";
  const std::string confPath = server->workDir_ + "/xorg.conf";
  const std::string confDir = server->workDir_ + "/xorg.conf.d";
  // An empty folder is passed as -configdir, so the server reads no configuration snippets beyond
  // xorg.conf.
  std::filesystem::create_directory(confDir);
  std::ofstream(confPath) << conf.str();

  auto [pid, number] = LaunchServer({"Xorg", "-noreset", "-nolisten", "tcp", "-config", confPath,
                                     "-configdir", confDir, "-logfile",
                                     server->workDir_ + "/xorg.log"},
                                    server->workDir_ + "/server.log");
  server->pid_ = pid;
  server->display_ = ":" + std::to_string(number);
  server->Connect();

  // The dummy output's automatic monitor covers the whole frame buffer; a user monitor that
  // names the output replaces it, and the others need no output.
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    std::ostringstream geometry;
    // Physical size in millimetres at 96 dots per inch (254/960 mm per pixel): 1920 pixels give
    // 508 mm.
    geometry << m.width << "/" << m.width * 254 / 960 << "x" << m.height << "/"
             << m.height * 254 / 960 << "+" << m.x << "+" << m.y;
    // A leading "*" makes xrandr mark that monitor primary.
    const std::string name = (i == primary ? "*M" : "M") + std::to_string(i);
    const int rc = server->Run(
        {"xrandr", "--setmonitor", name, geometry.str(), i == primary ? "DUMMY0" : "none"});
    if (rc != 0) throw std::runtime_error("xrandr --setmonitor " + name + " failed");
  }
  return server;
}

// The stored size changes only after xrandr succeeds; a size beyond the Virtual room makes it fail
// and throw.
void XServer::Resize(int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (Run({"xrandr", "--fb", size}) != 0) throw std::runtime_error("xrandr --fb " + size + " failed");
  width_ = width;
  height_ = height;
}

void XServer::Connect() {
  // The Connection exists before the open, so a failed open leaves a null display that its
  // destructor skips.
  connection_ = std::make_unique<Connection>();
  connection_->display = XOpenDisplay(display_.c_str());
  if (!connection_->display) throw std::runtime_error("cannot open display " + display_);
  // No screen saver of its own accord while a test runs; ActivateScreenSaver still works.
  XSetScreenSaver(connection_->display, 0, 0, DontPreferBlanking, AllowExposures);
  XSync(connection_->display, False);
}

XServer::~XServer() {
  // The test's connection closes before the server is stopped, so Xlib never sees the server
  // vanish under an open connection.
  connection_.reset();
  StopProcess(pid_);
  if (!workDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
  }
}

// Runs a program against this server and returns its exit status, or -1 when it cannot start or
// ends by a signal. Stdin is /dev/null; stdout is captured when `output` is given, else discarded;
// stderr is inherited.
int XServer::Run(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argStrings = args;
  std::vector<std::string> envStrings = EnvironmentWithDisplay(display_);
  std::vector<char*> argv = CStrings(argStrings);
  std::vector<char*> envp = CStrings(envStrings);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    // The write end is closed before reading, so read returns 0 once the child ends.
    close(fds[1]);
    if (rc == 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  // The whole output is read before waiting, so a child filling the pipe cannot block while this
  // waits for it.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void XServer::TapKey(const std::string& keysym) {
  ::Display* d = connection_->display;
  // The keysym name maps to whatever keycode the current keymap gives it; press and release
  // follow, and XSync sends them before returning.
  const KeySym sym = XStringToKeysym(keysym.c_str());
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (sym == NoSymbol || code == 0) throw std::invalid_argument("no key for " + keysym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

void XServer::Click(int button) {
  ::Display* d = connection_->display;
  XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
  XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
  XSync(d, False);
}

void XServer::MovePointer(int x, int y) {
  ::Display* d = connection_->display;
  // A screen of -1 means the current screen; the point is in root coordinates.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

void XServer::WarpPointer(int x, int y) {
  ::Display* d = connection_->display;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

// Builds the picture client-side pixel by pixel, uploads it into a pixmap and makes that the
// root's background; XClearWindow then repaints the root with it.
void XServer::PaintRoot(const std::function<Rgb(int x, int y)>& colour) {
  ::Display* d = connection_->display;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  XImage* image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(width_), static_cast<unsigned>(height_), 32, 0);
  if (!image) throw std::runtime_error("XCreateImage failed");
  // XDestroyImage below frees this buffer along with the image.
  image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * height_));

  // Places an 8-bit channel under a visual mask of any position and width.
  auto place = [](unsigned long value, unsigned long mask) -> unsigned long {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long top = mask >> shift;
    return ((value * top + 127) / 255) << shift;
  };
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const Rgb c = colour(x, y);
      XPutPixel(image, x, y,
                place(static_cast<unsigned long>(Red(c)), visual->red_mask) |
                    place(static_cast<unsigned long>(Green(c)), visual->green_mask) |
                    place(static_cast<unsigned long>(Blue(c)), visual->blue_mask));
    }
  }
  const Pixmap pixmap = XCreatePixmap(d, root, static_cast<unsigned>(width_),
                                      static_cast<unsigned>(height_), static_cast<unsigned>(depth));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width_),
            static_cast<unsigned>(height_));
  XFreeGC(d, gc);
  XDestroyImage(image);
  // The root keeps the pixmap as its background, so the client's pixmap can be freed right after.
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XFreePixmap(d, pixmap);
  XClearWindow(d, root);
  XSync(d, False);
}

void XServer::PaintTestPattern() { PaintRoot(TestPattern); }

void XServer::ActivateScreenSaver() {
  // Works despite the zero timeout set in Connect.
  XForceScreenSaver(connection_->display, ScreenSaverActive);
  XSync(connection_->display, False);
}

// hadValue_ tells a DISPLAY that was set, even to an empty string, from one that was unset, so the
// destructor restores or unsets it.
ScopedDisplay::ScopedDisplay(const std::string& display) {
  if (const char* old = std::getenv("DISPLAY")) {
    hadValue_ = true;
    previous_ = old;
  }
  setenv("DISPLAY", display.c_str(), 1);
}

ScopedDisplay::~ScopedDisplay() {
  if (hadValue_) {
    setenv("DISPLAY", previous_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// The condition is checked at least once, even with a zero timeout, then every 10 ms until it
// holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void XServerTest::SetUp() {
  // DISPLAY then points at the new server for code under test that opens the default display.
  server = StartServer();
  display = std::make_unique<ScopedDisplay>(server->Display());
}

void XServerTest::TearDown() {
  // The reverse of SetUp: DISPLAY is restored before the server stops.
  display.reset();
  server.reset();
}

}  // namespace TestX
