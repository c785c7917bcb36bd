// The desktop around the program under test, the program's runs and the screen as its user
// sees it; X11 stays in this file.
#include "ProgramFixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The test process's environment, which the constructor below copies for the child.
extern char** environ;

namespace Desktop {
namespace fs = boost::filesystem;
namespace {

// The demo account of the development server.
const char* const kEmail = "demo@example.org";
// The password is exported into the test's environment in SetUp, inherited by every started
// program, and typed into the sign-in window. The token and secret go both to the development
// server and into the installation file.
const char* const kPassword = "demo-password-for-tests";
const char* const kClientToken = "Tk7Qm2Lx9Pa4Rz8Wc3Vb6N";
const char* const kClientSecret = "s3cr3t-Ab_cD-eF_gH-iJ_kL-mN_oP-qR_sT-uV_wXy";

}  // namespace

// ---- Program ----

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                 int outputFd, bool withTerminal) {
  // Without a terminal the child has none at all. With one, this end stays open until destruction
  // so that the child's side keeps a peer.
  std::string terminalName;
  if (withTerminal) {
    m_terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_terminal < 0 || grantpt(m_terminal) != 0 || unlockpt(m_terminal) != 0)
      throw std::runtime_error("no pseudo-terminal");
    terminalName = ptsname(m_terminal);
  }
  // Everything the child needs is prepared before fork: the test process has threads.
  std::vector<std::string> envStrings;
  // Each inherited entry is kept unless `environment` sets the same name. Matching on "NAME="
  // keeps prefixes apart: with "HOME=/x" given, an inherited "HOME=/root" is dropped while
  // "HOMEDIR=/y" is kept.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& s) {
      return s.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  // The pointers stay valid because envStrings and argStrings are not changed again before execve.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before fork for the check in the child: if the test process died before prctl ran, the
  // child has been reparented and the death signal would never come.
  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setsid();  // no terminal: started from the desktop, not from a shell
    // Opened by a session leader without O_NOCTTY, it becomes the controlling terminal.
    if (!terminalName.empty() && open(terminalName.c_str(), O_RDWR) < 0) _exit(126);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    // dup2 clears close-on-exec on the copy, so the output stays open across execve even though
    // the test opened it with O_CLOEXEC.
    dup2(outputFd >= 0 ? outputFd : devnull, 1);
    dup2(outputFd >= 0 ? outputFd : devnull, 2);
    // The test's own signal setup is not the program's.
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal stays blocked across fork and execve. An empty mask lets the stop signals
    // sent by tests reach the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // argv[0] must be a path, because execve does no PATH search. 127 marks a failed exec, as it
    // does in a shell.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

// A child still running is killed and reaped so that no zombie outlives the test, and the
// terminal's master side is then closed.
Program::~Program() {
  if (Running()) {
    kill(m_pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (m_terminal >= 0) close(m_terminal);
}

void Program::Signal(int signal) const { kill(m_pid, signal); }

// The ending is cached because a reaped pid cannot be waited for again, so later calls, and
// Running, keep returning it. waitpid runs at least once even with a zero timeout, then every 20
// ms until the deadline passes.
std::optional<Ending> Program::Wait(std::chrono::milliseconds timeout) {
  if (m_ending) return m_ending;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      Ending ending;
      ending.exited = WIFEXITED(status);
      // code is -1 when the child did not exit; signal is 0 unless a signal ended it.
      ending.code = ending.exited ? WEXITSTATUS(status) : -1;
      ending.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      m_ending = ending;
      return m_ending;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Program::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

// ---- Screen ----

struct Screen::Connection {
  ::Display* display = nullptr;
};

namespace {

// Returning 0 lets lookups on windows destroyed meanwhile fail quietly, where Xlib's default
// handler would end the test process.
int IgnoreErrors(::Display*, XErrorEvent*) { return 0; }

// Gives an empty list when the query fails, for example on a window that is already gone.
std::vector<Window> Children(::Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &children, &count) && children) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

Window Parent(::Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Gives 0 on failure, which never equals the root, so callers that climb or compare stop there.
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  return parent;
}

std::string Property(::Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  // The length is counted in 32-bit units, so at most 16 KiB are read. Only 8-bit data is kept as
  // text; any other format or a missing property gives "".
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 8) value.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return value;
}

bool Viewable(::Display* d, Window w) {
  XWindowAttributes a{};
  // IsViewable needs the window and every ancestor mapped, so a window inside an unmapped frame
  // does not count.
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// Depth-first and pre-order over the whole tree. Each step asks the server, so one walk costs a
// round trip per window.
void Walk(::Display* d, Window w, const std::function<void(Window)>& visit) {
  visit(w);
  for (Window child : Children(d, w)) Walk(d, child, visit);
}

// The program's windows all carry its class; the icon is the one docked by XEmbed.
bool IsProgramIcon(::Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool ours = hint.res_name && std::strcmp(hint.res_name, "vantrell") == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  if (!ours || !Viewable(d, w)) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A type of None means the property is absent: only a window carrying XEmbed info counts as the
  // icon.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_XEMBED_INFO", False), 0, 2, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success)
    return false;
  if (data) XFree(data);
  return type != None;
}

}  // namespace

Screen::Screen(const std::string& display) : m_x(std::make_unique<Connection>()) {
  m_x->display = XOpenDisplay(display.c_str());
  if (!m_x->display) throw std::runtime_error("cannot open " + display);
  XSetErrorHandler(&IgnoreErrors);  // windows come and go while we look
}

Screen::~Screen() { XCloseDisplay(m_x->display); }

unsigned long Screen::TrayIcon() const {
  Window found = 0;
  ::Display* d = m_x->display;
  Walk(d, DefaultRootWindow(d), [&](Window w) {
    // Direct children of the root are skipped, so only a window reparented into something, such as
    // the tray, can match. The first match in walk order wins.
    if (!found && Parent(d, w) != DefaultRootWindow(d) && IsProgramIcon(d, w)) found = w;
  });
  return found;
}

int Screen::TrayIconCount() const {
  int count = 0;
  ::Display* d = m_x->display;
  Walk(d, DefaultRootWindow(d), [&](Window w) {
    // Counts every match instead of stopping at the first, so a test can demand exactly zero or
    // one icon.
    if (Parent(d, w) != DefaultRootWindow(d) && IsProgramIcon(d, w)) ++count;
  });
  return count;
}

unsigned long Screen::WindowTitled(const std::string& title) const {
  Window found = 0;
  ::Display* d = m_x->display;
  // The first viewable window in walk order whose EWMH or ICCCM name is the title; 0 when none is.
  Walk(d, DefaultRootWindow(d), [&](Window w) {
    if (found || !Viewable(d, w)) return;
    if (Property(d, w, "_NET_WM_NAME") == title || Property(d, w, "WM_NAME") == title) found = w;
  });
  return found;
}

std::vector<unsigned long> Screen::Popups() const {
  std::vector<unsigned long> popups;
  ::Display* d = m_x->display;
  // XQueryTree lists children bottom-most first, so the result is in stacking order: the last
  // popup is the topmost, such as an open submenu.
  for (Window w : Children(d, DefaultRootWindow(d))) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || !a.override_redirect || a.map_state != IsViewable)
      continue;
    if (a.width < 20 || a.height < 20) continue;
    if (!Property(d, w, "_NET_WM_NAME").empty()) continue;  // the tray's tooltip
    XClassHint hint{};
    bool toolkit = true;  // the toolkit's menus carry no class; other programs' windows do
    if (XGetClassHint(d, w, &hint)) {
      toolkit = hint.res_class && std::strcmp(hint.res_class, "FLTK") == 0;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (toolkit) popups.push_back(w);
  }
  return popups;
}

// The highlighted row is the first row inside the frame in which navy fills at least a third of
// the inner width. For a popup 100 wide the inner width is 94, so a row needs 32 navy pixels.
// `highlighted` is measured from the window's top. A capture whose size does not match the window
// leaves the look at its defaults.
Screen::MenuLook Screen::LookOf(unsigned long window) const {
  // Inside the frame the toolkit draws black labels on grey, and the highlighted row as a
  // band of navy across the popup with its label in white.
  constexpr int kFrame = 3;
  const Rect r = OnScreen(window);
  const std::vector<uint32_t> pixels = Pixels(window);
  MenuLook look;
  if (pixels.size() != static_cast<size_t>(r.width) * r.height) return look;
  for (int y = kFrame; y < r.height - kFrame; ++y) {
    int navy = 0;
    for (int x = kFrame; x < r.width - kFrame; ++x) {
      const uint32_t p = pixels[static_cast<size_t>(y) * r.width + x];
      const int red = (p >> 16) & 0xff, green = (p >> 8) & 0xff, blue = p & 0xff;
      // Any near-black pixel means that labels have been drawn.
      if (red < 0x40 && green < 0x40 && blue < 0x40) look.drawn = true;
      if (red < 0x30 && green < 0x30 && blue >= 0x60) ++navy;
    }
    if (look.highlighted < 0 && navy * 3 >= r.width - 2 * kFrame) {
      look.highlighted = y;
      look.drawn = true;
    }
  }
  return look;
}

std::string Screen::Tooltip() const {
  ::Display* d = m_x->display;
  for (Window w : Children(d, DefaultRootWindow(d))) {
    XWindowAttributes a{};
    // Like Popups, only override-redirect, viewable direct children of the root are taken, but
    // here the named one is wanted.
    if (!XGetWindowAttributes(d, w, &a) || !a.override_redirect || a.map_state != IsViewable)
      continue;
    if (a.width <= 1 || a.height <= 1 || a.x < 0 || a.y < 0) continue;  // the manager's own
    const std::string name = Property(d, w, "_NET_WM_NAME");
    if (!name.empty()) return name;
  }
  return {};
}

Rect Screen::Root() const {
  return OnScreen(DefaultRootWindow(m_x->display));
}

Rect Screen::WorkArea() const {
  ::Display* d = m_x->display;
  Rect area = Root();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The whole root is kept when the property is absent or shorter than four values.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data) {
    // The first desktop's; every desktop has the same while the panel is on all of them.
    if (format == 32 && count >= 4) {
      // Xlib hands 32-bit property data back as an array of long, even where long is wider.
      const long* v = reinterpret_cast<const long*>(data);
      area = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
              static_cast<int>(v[3])};
    }
    XFree(data);
  }
  return area;
}

Rect Screen::OnScreen(unsigned long window) const {
  ::Display* d = m_x->display;
  XWindowAttributes a{};
  XGetWindowAttributes(d, window, &a);
  Rect r;
  Window child = 0;
  // Gives the window's origin in root coordinates. Only the size comes from its attributes.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &r.x, &r.y, &child);
  r.width = a.width;
  r.height = a.height;
  return r;
}

// Reads the root at the icon's place, so it sees what is actually on screen there. Near-grey
// pixels (channel spread under 24) vote grey only when darker than 0x90. A colour gets a vote when
// its channel leads the other two by more than 40.
std::string Screen::IconColour(unsigned long window) const {
  ::Display* d = m_x->display;
  const Rect r = OnScreen(window);
  XImage* image = XGetImage(d, DefaultRootWindow(d), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
  if (!image) return {};
  std::map<std::string, int> votes;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const int red = (p >> 16) & 0xff, green = (p >> 8) & 0xff, blue = p & 0xff;
      const int top = std::max({red, green, blue}), bottom = std::min({red, green, blue});
      if (top - bottom < 24) {
        if (top < 0x90) ++votes["grey"];  // the tray's background is lighter
        continue;
      }
      if (red == top && red - std::max(green, blue) > 40) ++votes["red"];
      else if (green == top && green - std::max(red, blue) > 40) ++votes["green"];
      else if (blue == top && blue - std::max(red, green) > 40) ++votes["blue"];
    }
  }
  XDestroyImage(image);
  std::string best;
  // The winner needs more than a twentieth of the pixels: a 24×24 icon has 576, so it needs at
  // least 29. Ties keep the name that comes first alphabetically, because only a larger count
  // replaces the best. With no winner the result is "".
  int most = r.width * r.height / 20;  // at least a twentieth of the icon
  for (const auto& [colour, count] : votes) {
    if (count > most) {
      most = count;
      best = colour;
    }
  }
  return best;
}

// The root's pixels under the window, row by row, masked to 24 bits. LookOf reads red from bits
// 16–23, green from 8–15 and blue from 0–7. Empty when the capture fails.
std::vector<uint32_t> Screen::Pixels(unsigned long window) const {
  ::Display* d = m_x->display;
  const Rect r = OnScreen(window);
  std::vector<uint32_t> pixels;
  XImage* image = XGetImage(d, DefaultRootWindow(d), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.reserve(static_cast<size_t>(r.width) * r.height);
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return pixels;
}

unsigned long Screen::ActiveWindow() const {
  ::Display* d = m_x->display;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0,
                         1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data) {
    // 0 when the manager has not set the property.
    if (count == 1) active = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  return active;
}

// Climbs to the ancestor whose parent is the root, which is the frame for a managed window. The
// result is 0 if a query fails on the way or the root itself is passed.
unsigned long Screen::TopLevel(unsigned long window) const {
  ::Display* d = m_x->display;
  Window w = window;
  while (w && Parent(d, w) != DefaultRootWindow(d)) w = Parent(d, w);
  return w;
}

// A probe window is unmapped and remapped, with up to 2 s each time, until it is managed. If the
// manager lost a map request, the next round asks again. The probe is destroyed whatever the
// outcome.
bool Screen::WindowManagerFramesWindows(std::chrono::milliseconds timeout) const {
  ::Display* d = m_x->display;
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool framed = false;
  while (!framed && std::chrono::steady_clock::now() < deadline) {
    // A map request the manager lost is asked for again.
    XUnmapWindow(d, probe);
    XMapWindow(d, probe);
    XSync(d, False);
    framed = TestX::WaitUntil([&] { return Managed(probe); }, std::chrono::seconds(2));
  }
  XDestroyWindow(d, probe);
  XSync(d, False);
  return framed;
}

// Managers set WM_STATE on the windows they manage, so its presence is the sign of being framed.
bool Screen::Managed(unsigned long window) const {
  ::Display* d = m_x->display;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(d, window, XInternAtom(d, "WM_STATE", False), 0, 2, False,
                                        AnyPropertyType, &type, &format, &count, &after, &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

// ---- ProgramTest ----

void ProgramTest::SetUp() {
  TestX::DesktopTest::SetUp();
  configHome = folder.path / "config";
  for (const char* sub : {"home", "config", "data", "run"}) fs::create_directories(folder.path / sub);
  // XDG_RUNTIME_DIR must be owned by the user with mode 0700.
  chmod((folder.path / "run").c_str(), 0700);
  // Set in the test process itself; Program copies the environment, so every run inherits it.
  password = std::make_unique<TestProcess::ScopedEnv>("VANTRELL_DEMO_PASSWORD", kPassword);
  devServer = std::make_unique<Testing::DevServerProcess>(kClientToken, kClientSecret);
  // In sanitizer builds: fontconfig (under the toolkit's and the tooltip's fonts) keeps its
  // configuration for the life of the process, which LeakSanitizer cannot follow.
  TestProcess::WriteFile(folder.path / "lsan.supp", "leak:libfontconfig.so\n");
  installation = folder.path / "installation.json";
  // The production endpoint is pointed at the development server, so the program talks only to the
  // local one.
  TestProcess::WriteFile(installation,
                         std::string("{\"client_token\":\"") + kClientToken +
                             "\",\"client_secret\":\"" + kClientSecret +
                             "\",\"endpoints\":{\"production\":\"" + devServer->BaseUrl() +
                             "\"},\"website\":\"http://127.0.0.1:9\",\"upload_spread_s\":0}\n");
  const std::map<std::string, std::string> onDisplay{{"DISPLAY", server->Display()},
                                                     {"HOME", (folder.path / "home").string()}};
  windowManager = std::make_unique<TestX::ChildProcess>(std::vector<std::string>{"openbox"},
                                                        onDisplay, (folder.path / "openbox.log").string());
  screen = std::make_unique<Screen>(server->Display());
  // Openbox names itself on the root window before it handles map requests, and on a busy
  // machine a window mapped in between may stay unmapped for good (trayer's panel did, 2 starts
  // in 40). Nothing else maps a window until the manager has framed one of ours.
  if (!screen->WindowManagerFramesWindows(std::chrono::seconds(120))) {
    ReportDesktop("the window manager");
    FAIL() << "openbox frames no window";
  }
  // The tray starts only once the manager has framed the probe, after which the desktop's windows
  // are mapped reliably.
  const TrayPanel panel = Panel();
  trayManager = std::make_unique<TestX::ChildProcess>(panel.command, onDisplay,
                                                      (folder.path / "tray.log").string());
  notifications->Start();
  // The tray is up once its panel is on screen; the program's icon docks whenever it comes.
  if (!TestX::WaitUntil([&] {
        std::string out;
        // Polls for a visible window of the panel's class; any output means at least one was
        // found.
        server->Run({"xdotool", "search", "--onlyvisible", "--class", panel.panelClass}, &out);
        return !out.empty();
      }, std::chrono::seconds(120))) {
    ReportDesktop("the tray's panel");
    FAIL() << panel.command.front() << "'s panel did not come on screen";
  }
}

// The panel's command line, and the class used in SetUp to tell that its window is on screen.
TrayPanel ProgramTest::Panel() {
  // At the bottom, as the Windows taskbar is: the menu opens above the click point there.
  return {{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height",
           "32", "--SetDockType", "false"},
          "trayer"};
}

// Undoes SetUp in reverse: the X connection closes first, the server-side processes follow, the
// environment variable is restored, and the base tear-down comes last.
void ProgramTest::TearDown() {
  screen.reset();
  trayManager.reset();
  windowManager.reset();
  devServer.reset();
  password.reset();
  TestX::DesktopTest::TearDown();
}

std::unique_ptr<Program> ProgramTest::Start(const std::vector<std::string>& args, int outputFd,
                                            const std::string& configFolder, bool withTerminal) {
  // argv begins with `launcher`'s words, then the program's path, then the test's arguments.
  std::vector<std::string> argv = launcher;
  argv.push_back(VANTRELL_PROGRAM_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  // Without a given descriptor, output is appended to output.txt, so several runs in one test
  // share that file.
  const int output = outputFd >= 0 ? outputFd
                                   : open((folder.path / "output.txt").c_str(),
                                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto program = std::make_unique<Program>(
      argv,
      std::vector<std::string>{
          "DISPLAY=" + server->Display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->Address(),
          "HOME=" + (folder.path / "home").string(),
          "XDG_CONFIG_HOME=" + (configFolder.empty() ? configHome.string() : configFolder),
          "XDG_DATA_HOME=" + (folder.path / "data").string(),
          "XDG_RUNTIME_DIR=" + (folder.path / "run").string(),
          "VANTRELL_INSTALLATION=" + installation.string(),
          "LSAN_OPTIONS=suppressions=" + (folder.path / "lsan.supp").string()},
      output, withTerminal);
  // The child holds its own copy, so the fixture's copy is closed here; a descriptor passed in
  // stays the caller's.
  if (outputFd < 0) close(output);
  // Kept so that ReportDesktop can dump the stacks of the runs still alive.
  m_started.push_back(program->Pid());
  return program;
}

// Always under configHome, even when Start was given a different config folder.
fs::path ProgramTest::LogFile() const { return configHome / "Vantrell" / "logs" / "vantrell.log"; }

std::string ProgramTest::LogText() const { return TestProcess::ReadFile(LogFile()); }

int ProgramTest::LogCount(const std::string& text) const { return TestProcess::Count(LogText(), text); }

bool ProgramTest::WaitForLog(const std::string& text, int count,
                             std::chrono::milliseconds timeout) const {
  // Reads the whole log again on each poll; the wait ends once the text occurs at least `count`
  // times.
  return TestX::WaitUntil([&] { return LogCount(text) >= count; }, timeout);
}

bool ProgramTest::RunningMarker() const { return fs::exists(configHome / "Vantrell" / "vantrell.pid"); }

int ProgramTest::Xdotool(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return server->Run(argv, output);
}

void ProgramTest::ReportDesktop(const std::string& what_was_awaited) {
  std::string report = "---- the desktop when the wait for " + what_was_awaited + " ended\n";
  std::string out;
  server->Run({"xwininfo", "-root", "-tree"}, &out);
  report += "$ xwininfo -root -tree\n" + out;
  std::istringstream lines(LogText());
  report += "---- the program's records of its tray icon\n";
  for (std::string line; std::getline(lines, line);)
    if (line.find("tray") != std::string::npos || line.find(" icon") != std::string::npos)
      report += line + "\n";
  for (const char* log : {"openbox.log", "tray.log"})
    report += std::string("---- ") + log + "\n" + TestProcess::ReadFile(folder.path / log);
  std::vector<pid_t> processes = m_started;
  for (const auto* manager : {windowManager.get(), trayManager.get()})
    if (manager) processes.push_back(manager->Pid());
  for (const pid_t pid : processes) {
    // kill with signal 0 only tests existence, so processes already gone are skipped.
    if (kill(pid, 0) != 0) continue;
    out.clear();
    server->Run({"eu-stack", "-p", std::to_string(pid)}, &out);
    report += "---- eu-stack -p " + std::to_string(pid) + "\n" + out;
  }
  std::cerr << report << "---- end of the desktop\n";
}

// The sign-in counts as done only when its window has left the screen.
bool ProgramTest::SignIn() {
  return SubmitSignIn() &&
         TestX::WaitUntil([&] { return screen->WindowTitled("Sign in to Vantrell") == 0; },
                          std::chrono::seconds(60));
}

bool ProgramTest::SubmitSignIn() {
  unsigned long window = 0;
  if (!TestX::WaitUntil([&] { return (window = screen->WindowTitled("Sign in to Vantrell")) != 0; },
                        std::chrono::seconds(60))) {
    ReportDesktop("the sign-in window");
    return false;
  }
  // Clicks are relative to the window's settled place, since one taken while the manager is still
  // moving it would miss.
  const std::optional<Rect> place = SettledPlace(window);
  if (!place) return false;
  const Rect r = *place;
  auto clickAt = [&](int x, int y) {
    Xdotool({"mousemove", std::to_string(r.x + x), std::to_string(r.y + y)});
    Xdotool({"click", "1"});
  };
  clickAt(95 + 100, 15 + 12);
  // Keys go to the window that has the focus, which the window manager gives the sign-in
  // window when it maps it or, at the latest, for the click; on a busy machine that comes well
  // after the click, and what is typed before it is lost.
  if (!TestX::WaitUntil([&] { return screen->ActiveWindow() == window; },
                        std::chrono::seconds(60))) {
    ReportDesktop("the sign-in window to have the focus");
    return false;
  }
  Xdotool({"type", "--delay", "20", kEmail});
  clickAt(95 + 100, 45 + 12);
  Xdotool({"type", "--delay", "20", kPassword});
  // Returns once the form is submitted; whether the sign-in worked is left to SignIn's wait.
  clickAt(290 + 30, 85 + 12);
  return true;
}

std::optional<Rect> ProgramTest::SettledPlace(unsigned long window) {
  // Starts at -1 so that the first reading never counts as settled: the place must read the same
  // twice in a row while the window is managed.
  Rect r{-1, -1, -1, -1};
  if (TestX::WaitUntil([&] {
        if (!screen->Managed(window)) return false;
        const Rect now = screen->OnScreen(window);
        const bool settled = now.x == r.x && now.y == r.y && now.width == r.width &&
                             now.height == r.height;
        r = now;
        return settled;
      }, std::chrono::seconds(60)))
    return r;
  ReportDesktop("the managed window " + std::to_string(window) + " in its place");
  return std::nullopt;
}

unsigned long ProgramTest::WaitForIcon() {
  unsigned long icon = 0;
  // Gives 0 after 60 s and dumps the desktop.
  if (!TestX::WaitUntil([&] { return (icon = screen->TrayIcon()) != 0; }, std::chrono::seconds(60)))
    ReportDesktop("the docked icon");
  return icon;
}

std::pair<int, int> ProgramTest::RightClickIcon() {
  const Rect r = screen->OnScreen(WaitForIcon());
  // Clicks the icon's centre and hands back that point.
  const int x = r.x + r.width / 2, y = r.y + r.height / 2;
  Xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  Xdotool({"click", "3"});
  return {x, y};
}

unsigned long ProgramTest::OpenMenu(std::pair<int, int>* clickedAt) {
  const auto click = RightClickIcon();
  if (clickedAt) *clickedAt = click;
  const unsigned long popup = WaitForPopup(std::chrono::seconds(30));
  if (popup == 0) ReportDesktop("the menu");
  return popup;
}

unsigned long ProgramTest::WaitForPopup(std::chrono::milliseconds timeout) {
  unsigned long popup = 0;
  TestX::WaitUntil([&] {
    const auto popups = screen->Popups();
    // The bottom-most popup, which is the menu itself when a submenu is open above it.
    popup = popups.empty() ? 0 : popups.front();
    return popup != 0;
  }, timeout);
  return popup;
}

MenuView ProgramTest::Menus() const {
  MenuView view;
  for (const unsigned long popup : screen->Popups())
    view.emplace_back(popup, screen->LookOf(popup));
  return view;
}

namespace {

// Every popup drawn, and the same in two readings one after the other: the toolkit has
// handled what reached it so far and drawn the result.
bool Settled(const MenuView& view, const MenuView& before) {
  // Example: readings [A drawn] then [A drawn] are settled, while [A drawn] then [A drawn, B
  // undrawn] are not. An empty view never settles.
  if (view.empty() || view != before) return false;
  return std::all_of(view.begin(), view.end(),
                     [](const auto& popup) { return popup.second.drawn; });
}

}  // namespace

bool ProgramTest::WaitForMenus(size_t count) {
  MenuView view, before;
  if (TestX::WaitUntil([&] {
        // `before` starts empty, so the first reading can never settle; at least two readings are
        // taken.
        before = view;
        view = Menus();
        return view.size() == count && Settled(view, before);
      }, std::chrono::seconds(30)))
    return true;
  ReportDesktop(std::to_string(count) + " drawn popups of the menu");
  return false;
}

bool ProgramTest::PressInMenu(const std::string& key) {
  MenuView view, before;
  if (!TestX::WaitUntil([&] {
        before = view;
        view = Menus();
        return Settled(view, before);
      }, std::chrono::seconds(30))) {
    ReportDesktop("a drawn menu before the key " + key);
    return false;
  }
  // The key goes only to a menu that shows everything sent so far, so presses are not merged.
  Xdotool({"key", key});
  const MenuView pressed = view;
  if (TestX::WaitUntil([&] {
        before = view;
        view = Menus();
        // Success means either every popup is gone, as after Return, or a settled view that
        // differs from the one before the key. A key that changes nothing on screen ends in a
        // timeout and false.
        return view != pressed && (view.empty() || Settled(view, before));
      }, std::chrono::seconds(30)))
    return true;
  ReportDesktop("the menu to show the key " + key);
  return false;
}

bool ProgramTest::ChooseInMenu(const std::vector<std::string>& keys, const std::string& label) {
  // Counted before any key, so only a new "Clicked:" record for the label counts. All popups must
  // then have closed as well.
  const int before = LogCount("Clicked: " + label);
  for (const std::string& key : keys)
    if (!PressInMenu(key)) return false;
  if (!PressInMenu("Return")) return false;
  return WaitForLog("Clicked: " + label, before + 1, std::chrono::seconds(30)) &&
         TestX::WaitUntil([&] { return screen->Popups().empty(); }, std::chrono::seconds(30));
}

}  // namespace Desktop
