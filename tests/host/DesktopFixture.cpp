// Starts the tests' desktop services (dbus-daemon, trayer, dunst) as child processes with
// their own configurations in a temporary folder, and reads back what they show.
#include "DesktopFixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

// The process environment, copied by ChildProcess so that each child starts from the test's
// variables with only the named ones replaced.
extern char** environ;

// Fontconfig (which Xft loads for the tooltip's font) keeps its configuration for the life of
// the process in a form LeakSanitizer cannot follow; the program never frees it either, as
// the toolkit shares it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace TestX {
namespace {

// mkdtemp replaces the trailing six X's in the buffer itself, so the returned string is the name
// of the folder it created; a failure throws instead of returning a half-made pattern.
std::string MakeWorkDir(const std::string& what) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("vantrell-" + what + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Errors are ignored so a destructor never throws, and an empty name is skipped rather than passed
// to remove_all.
void RemoveDir(const std::string& dir) {
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// Used only to put a child's log into an error message.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv with the environment changed and returns its exit status; its standard output
// goes into `output` when given.
int RunWithEnvironment(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& environment, std::string* output) {
  // Both ends are close-on-exec; the copy that dup2 makes on descriptor 1 is not, so only the
  // child's standard output keeps the write end open across exec.
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // These setenv calls change only the child's copy, and execvp hands that environment on.
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    dup2(fds[1], 1);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end of file and the loop below
  // would wait forever.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  // Pipe or fork failure and death by a signal all give -1; a program that could not be executed
  // exits with 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The environment is merged by name: with DISPLAY=:0 inherited and {"DISPLAY", ":5"} given, the
// old entry is dropped and only DISPLAY=:5 is appended.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment,
                           const std::string& logPath) {
  // Everything the child needs is prepared before fork: the test process may have threads.
  std::vector<std::string> envStrings;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    if (!environment.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv is copied because execvpe needs writable char pointers that live until the exec.
  std::vector<std::string> argStrings = argv;
  std::vector<char*> args;
  for (auto& a : argStrings) args.push_back(a.data());
  args.push_back(nullptr);
  // Recorded before fork so the child can tell whether its parent already died.
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child gets SIGTERM when the parent goes away, so an aborted test leaves no daemon
    // behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the child has already been re-parented and the
    // death signal would never come, so it leaves at once.
    if (getppid() != parent) _exit(127);
    const int devnull = open("/dev/null", O_RDONLY);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (devnull >= 0) dup2(devnull, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // A process group of its own keeps signals sent to the test's group away from the daemon.
    setpgid(0, 0);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() { Stop(); }

// Reaping here sets pid_ to -1, so Stop, Freeze and Thaw never signal a pid that has already been
// reused.
bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop() {
  if (!Running()) return;
  // SIGCONT first, so a process stopped by Freeze can act on the SIGTERM.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  // Running reaps the child while WaitUntil polls; after 10 seconds SIGKILL and a blocking waitpid
  // make sure it is reaped either way.
  if (!WaitUntil([&] { return !Running(); }, std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void ChildProcess::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void ChildProcess::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

// The bus gets its own socket and configuration in a fresh folder, removed again by the
// destructor.
SessionBus::SessionBus() : workDir_(MakeWorkDir("bus")) {
  const std::string socket = workDir_ + "/bus";
  const std::string config = workDir_ + "/bus.conf";
  // The session type without <standard_session_servicedirs/>: nothing is activated.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
      << socket
      << "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  // An empty map: dbus-daemon runs with the test's environment unchanged.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork"},
      std::map<std::string, std::string>{}, workDir_ + "/daemon.log");
  address_ = "unix:path=" + socket;
  // The socket file appearing is taken as the sign that the daemon listens.
  if (!WaitUntil([&] { return std::filesystem::exists(socket); })) {
    throw std::runtime_error("dbus-daemon did not start: " + ReadFile(workDir_ + "/daemon.log"));
  }
  // The old value is kept so the destructor can restore it, or unset the variable if there was
  // none.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadAddress_ = true;
    previousAddress_ = old;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// The variable is restored first, then the daemon is stopped and its folder with the socket
// removed.
SessionBus::~SessionBus() {
  if (hadAddress_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  daemon_.reset();
  RemoveDir(workDir_);
}

// Only a reference is kept: the server must outlive the tray manager, which DesktopTest ensures by
// destroying the tray before its own TearDown.
TrayManager::TrayManager(const XServer& server) : server_(server), workDir_(MakeWorkDir("tray")) {}

TrayManager::~TrayManager() {
  Stop();
  RemoveDir(workDir_);
}

// A fresh connection for each call; a display that cannot be opened reads as 0, the same as no
// owner.
unsigned long TrayManager::SelectionOwner() const {
  ::Display* d = XOpenDisplay(server_.Display().c_str());
  if (!d) return 0;
  const Window owner = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False));
  XCloseDisplay(d);
  return owner;
}

void TrayManager::Start() {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                               "request", "--height", "32", "--SetDockType", "false"},
      std::map<std::string, std::string>{{"DISPLAY", server_.Display()}},
      workDir_ + "/trayer.log");
  // Owning the selection, not merely running, is what counts as started.
  if (!WaitUntil([&] { return SelectionOwner() != 0; }, std::chrono::seconds(20))) {
    throw std::runtime_error("trayer did not take the tray: " + ReadFile(workDir_ + "/trayer.log"));
  }
}

// Waiting for the selection to be released keeps a later Start or test from seeing the old owner.
void TrayManager::Stop() {
  if (!process_) return;
  process_.reset();
  WaitUntil([&] { return SelectionOwner() == 0; });
}

NotificationDaemon::NotificationDaemon(const XServer& server, const SessionBus& bus)
    : server_(server), bus_(bus), workDir_(MakeWorkDir("dunst")) {
  // The format "%b" makes the message dunst shows just the body; history_length bounds what
  // CloseAllAndReadHistory can read.
  std::ofstream(workDir_ + "/dunstrc") << "[global]\n"
                                          "    markup = strip\n"
                                          "    format = \"%b\"\n"
                                          "    history_length = 100\n"
                                          "    sticky_history = yes\n";
}

NotificationDaemon::~NotificationDaemon() {
  Stop();
  RemoveDir(workDir_);
}

// dunstctl gets the daemon's own display and bus, so it talks to this dunst and not to any of the
// session's.
int NotificationDaemon::Dunstctl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv = {"dunstctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunWithEnvironment(
      argv, {{"DISPLAY", server_.Display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}}, output);
}

void NotificationDaemon::Start() {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dunst", "-config", workDir_ + "/dunstrc"},
      std::map<std::string, std::string>{{"DISPLAY", server_.Display()},
                                         {"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}},
      workDir_ + "/dunst.log");
  // dunstctl exiting with 0 is taken as the sign that dunst answers on the bus.
  if (!WaitUntil([&] { return Dunstctl({"count", "displayed"}, nullptr) == 0; },
                 std::chrono::seconds(20))) {
    throw std::runtime_error("dunst did not start: " + ReadFile(workDir_ + "/dunst.log"));
  }
}

void NotificationDaemon::Stop() { process_.reset(); }

// -1 when dunstctl fails; output that is not a number reads as 0 through atoi.
int NotificationDaemon::Displayed() const {
  std::string out;
  if (Dunstctl({"count", "displayed"}, &out) != 0) return -1;
  return std::atoi(out.c_str());
}

// The history is a "data" array of arrays, and each field is an object whose value sits under
// "data"; missing fields give an empty string or 0, while malformed JSON makes read_json throw.
std::vector<ShownNotification> NotificationDaemon::CloseAllAndReadHistory() const {
  Dunstctl({"close-all"}, nullptr);
  std::string json;
  if (Dunstctl({"history"}, &json) != 0) throw std::runtime_error("dunstctl history failed");
  boost::property_tree::ptree tree;
  std::istringstream in(json);
  boost::property_tree::read_json(in, tree);
  std::vector<ShownNotification> shown;
  for (const auto& outer : tree.get_child("data")) {
    for (const auto& entry : outer.second) {
      const auto& n = entry.second;
      ShownNotification s;
      s.appName = n.get("appname.data", "");
      s.summary = n.get("summary.data", "");
      s.body = n.get("body.data", "");
      s.message = n.get("message.data", "");
      s.id = n.get("id.data", 0);
      s.timeoutUs = n.get("timeout.data", 0LL);
      shown.push_back(s);
    }
  }
  return shown;
}

// Flushing first keeps output written earlier out of the capture.
LogLines::LogLines() {
  std::cout.flush();
  testing::internal::CaptureStdout();
}

// Ends the capture even when the test never read the lines, so standard output is restored.
LogLines::~LogLines() { Lines(); }

// The first call ends the capture; later calls return the same lines, and output written after it
// is not collected.
const std::vector<std::string>& LogLines::Lines() {
  if (stopped_) return lines_;
  stopped_ = true;
  std::cout.flush();
  const std::string raw = testing::internal::GetCapturedStdout();
  std::istringstream in(raw);
  for (std::string line; std::getline(in, line);) {
    lines_.push_back(line);
    // Shown again, so a failing test's output keeps what the code logged.
    std::cout << line << '\n';
  }
  return lines_;
}

size_t LogLines::Count(const std::string& severity, const std::string& text) {
  size_t count = 0;
  for (const auto& line : Lines()) {
    // The severity must appear as " [DEBUG] ", so a word DEBUG inside a message does not count; an
    // empty text matches every record of that severity.
    if (line.find(" [" + severity + "] ") != std::string::npos &&
        line.find(text) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The condition is checked before each wait, so one that already holds returns true even past the
// deadline; poll waits at most 20 ms, so the deadline is overshot by about that plus one dispatch.
bool PumpUntil(int fd, const std::function<void()>& dispatch, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) dispatch();
  }
  return true;
}

// The bus comes before the notification daemon, which keeps references to it and to the server;
// the tray manager and the daemon are created but not started.
void DesktopTest::SetUp() {
  XServerTest::SetUp();
  bus = std::make_unique<SessionBus>();
  tray = std::make_unique<TrayManager>(*server);
  notifications = std::make_unique<NotificationDaemon>(*server, *bus);
}

// Destroyed in reverse order of creation, so nothing outlives the bus or the server it refers to.
void DesktopTest::TearDown() {
  notifications.reset();
  tray.reset();
  bus.reset();
  XServerTest::TearDown();
}

}  // namespace TestX
