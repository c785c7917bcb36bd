// The application folder on a disk that stops answering for 20 seconds, as a stalled network
// home or USB disk does: an ext4 image on a loop device, frozen with fsfreeze. The menu opens
// during the stall, tracking counts the stall's seconds, what was logged meanwhile reaches the
// log file once the disk answers; and a stop signal during the stall takes the client off the
// desktop at once, and the process ends once the disk answers.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

// Last: Xlib's macros would break the headers above. The resource-id mask of a connection is
// only in Xlib's internal view of it.
#include <X11/Xlibint.h>

namespace Desktop {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

int Shell(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
}

// The windows of the test's X server as the server knows them, each owned by the client
// connection that made it: the base of its resource id. Through a connection of the test's own.
class XWindows {
 public:
  explicit XWindows(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {}
  ~XWindows() {
    if (m_display) XCloseDisplay(m_display);
  }
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // Every client that owns a window now, mapped or not, at any depth of the tree.
  std::set<unsigned long> Owners() const {
    std::set<unsigned long> owners;
    if (!m_display) return owners;
    XGrabServer(m_display);  // one view of the tree, not one that changes while walked
    Walk(DefaultRootWindow(m_display), owners);
    XUngrabServer(m_display);
    XSync(m_display, False);
    return owners;
  }
  unsigned long OwnerOf(unsigned long window) const {
    return window & ~m_display->resource_mask;
  }

 private:
  void Walk(Window window, std::set<unsigned long>& owners) const {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
      owners.insert(OwnerOf(children[i]));
      Walk(children[i], owners);
    }
    if (children) XFree(children);
  }

  ::Display* m_display;
};

class StalledDiskTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "mounting and freezing a loop device needs root";
    if (Shell("command -v fsfreeze && command -v mkfs.ext4") != 0)
      GTEST_SKIP() << "fsfreeze or mkfs.ext4 is not installed (util-linux, e2fsprogs)";
    const fs::path image = folder.path / "disk.img";
    if (Shell("truncate -s 64M " + Quoted(image) + " && mkfs.ext4 -q -F " + Quoted(image)) != 0)
      GTEST_SKIP() << "cannot make an ext4 image";
    fs::create_directories(ApplicationFolder());
    if (Shell("mount -o loop " + Quoted(image) + " " + Quoted(ApplicationFolder())) != 0)
      GTEST_SKIP() << "no loop device can be mounted here";
    m_mounted = true;
  }

  void TearDown() override {
    Thaw();  // first of all: a frozen file system would hold every later step
    EndToEndTest::TearDown();
    if (m_mounted && Shell("umount " + Quoted(ApplicationFolder())) != 0)
      Shell("umount -l " + Quoted(ApplicationFolder()));
  }

  bool Freeze() {
    m_frozen = Shell("fsfreeze -f " + Quoted(ApplicationFolder())) == 0;
    return m_frozen;
  }
  void Thaw() {
    if (m_frozen) Shell("fsfreeze -u " + Quoted(ApplicationFolder()));
    m_frozen = false;
  }

  // Signed in and tracking the first project, with the start of the run in the log.
  bool Tracking() {
    return SignedInWithProjects() && TrackFirstProject() &&
           WaitForLog("Start tracking project: Vantrell Client");
  }

 private:
  bool m_mounted = false;
  bool m_frozen = false;
};

TEST_F(StalledDiskTest, DuringAStallTheMenuOpensTrackingCountsOnAndTheLogCatchesUp) {
  auto program = Start();
  ASSERT_TRUE(Tracking()) << LogText();
  const size_t from = api->RequestCount();
  const int popupsLogged = LogCount("Display popup");

  ASSERT_TRUE(Freeze());
  const auto frozenAt = std::chrono::steady_clock::now();
  Type(3);
  // The user's menu, found on the screen: the log file cannot say it was shown. (No desktop
  // report while frozen: a debugger cannot stop a thread that waits for the disk.)
  RightClickIcon();
  EXPECT_TRUE(TestX::WaitUntil([&] { return !screen->Popups().empty(); }, 30s))
      << "the menu did not open during the stall";
  Xdotool({"key", "Escape"});
  EXPECT_TRUE(TestX::WaitUntil([&] { return screen->Popups().empty(); }, 30s));
  Type(2);
  // The stall itself is what is tried: it lasts its 20 seconds whatever the client does.
  std::this_thread::sleep_until(frozenAt + 20s);
  const auto stall = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - frozenAt);
  Thaw();

  // What was logged during the stall reaches the file once the disk answers.
  EXPECT_TRUE(WaitForLog("Display popup", popupsLogged + 1, 30s)) << LogText();
  ASSERT_TRUE(StopWorking()) << LogText();
  ASSERT_TRUE(WaitForReceived("/activities", 201, 1, from)) << LogText();
  int tracked = 0;
  int keyboard = 0;
  for (const Request& record : Received("/activities", 201, from)) {
    tracked += Count(record, "tracked");
    keyboard += Count(record, "keyboard");
  }
  EXPECT_GE(tracked, static_cast<int>(stall.count()) - 1) << "the stall's seconds were not counted";
  EXPECT_GE(keyboard, 4) << "the keys typed during the stall were not counted";

  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

// A stop signal during the stall. A thread inside a write to the frozen disk cannot be ended,
// so the process itself can only end once the disk answers; what the user sees within about
// ten seconds is the client gone from the desktop: every window of its X connections, the
// tray icon among them, destroyed by the X server. After the thaw the process ends with 0, and
// what was tracked reaches the server at the next start.
TEST_F(StalledDiskTest, AStopSignalDuringAStallTakesTheClientOffTheDesktopAndItEndsOnceTheDiskAnswers) {
  const XWindows windows(server->Display());
  const std::set<unsigned long> desktopClients = windows.Owners();
  auto program = Start();
  ASSERT_TRUE(Tracking()) << LogText();
  const unsigned long icon = WaitForIcon();
  ASSERT_NE(icon, 0u);
  std::set<unsigned long> clientOwners;
  for (unsigned long owner : windows.Owners())
    if (desktopClients.count(owner) == 0) clientOwners.insert(owner);
  ASSERT_EQ(clientOwners.count(windows.OwnerOf(icon)), 1u) << "the icon's connection not found";
  // Only the next start may send, so that what was tracked is seen to have been kept.
  RefuseUploads();

  ASSERT_TRUE(Freeze());
  const auto frozenAt = std::chrono::steady_clock::now();
  Type(2);
  program->Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  auto clientWindows = [&] {
    size_t count = 0;
    for (unsigned long owner : windows.Owners()) count += clientOwners.count(owner);
    return count;
  };
  const bool gone = TestX::WaitUntil(
      [&] { return screen->TrayIconCount() == 0 && clientWindows() == 0; }, 12s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled);
  EXPECT_TRUE(gone) << "after " << waited.count() << " ms the tray holds " << screen->TrayIconCount()
                    << " icons and the client's connections " << clientWindows() << " windows";
  RecordProperty("left_the_desktop_ms", static_cast<int>(waited.count()));
  // One line on standard error (beside its log record on standard output) says why.
  const std::string told =
      "\nThe disk does not answer: the client leaves the desktop now and ends once the disk has "
      "taken what is still being written: ";
  std::string output;
  EXPECT_TRUE(TestX::WaitUntil([&] {
    output = TestProcess::ReadFile(folder.path / "output.txt");
    return TestProcess::Count(output, told) > 0;
  }, 5s)) << output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
  EXPECT_EQ(TestProcess::Count(output, told), 1);
  const size_t toldAt = output.find(told);
  if (toldAt != std::string::npos)
    RecordProperty("told", output.substr(toldAt + 1, output.find('\n', toldAt + 1) - toldAt - 1));
  // The files are named: the threads that the disk holds write into the application folder.
  EXPECT_EQ(TestProcess::Count(output, told + ApplicationFolder().string() + "/"), 1);

  // Still running, off the desktop: a second start finds it and ends at once.
  {
    auto second = Start();
    const std::optional<Ending> refused = second->Wait(30s);
    ASSERT_TRUE(refused) << "a second start during the stall did not end";
    EXPECT_EQ(refused->code, 1);
  }

  // The stall lasts its 20 seconds whatever the client does; then the process ends by itself.
  std::this_thread::sleep_until(frozenAt + 20s);
  Thaw();
  // Only now: the stacks of the report cannot be taken from threads that the disk holds.
  if (!gone) ReportDesktop("the client leaving the desktop during the stall");
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "still running after the thaw";
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal;
  output = TestProcess::ReadFile(folder.path / "output.txt");
  EXPECT_EQ(ended->code, 0) << output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
  EXPECT_FALSE(RunningMarker());
  EXPECT_EQ(LogCount("The disk does not answer: the client leaves the desktop now"), 1) << LogText();
  // Leaving the desktop is no loss of the display.
  EXPECT_EQ(TestProcess::Count(output, "Lost the connection to the X server"), 0) << output;
  EXPECT_EQ(TestProcess::Count(output, "X error"), 0) << output;

  AcceptUploads();
  const size_t from = api->RequestCount();
  auto next = Start();
  ASSERT_TRUE(SignedInWithProjects(2)) << LogText();
  ASSERT_TRUE(WaitForReceived("/activities", 201, 1, from)) << LogText();
  int keyboard = 0;
  for (const Request& record : Received("/activities", 201, from)) keyboard += Count(record, "keyboard");
  EXPECT_GE(keyboard, 1) << "the keys typed before the stop were not kept";
  next->Signal(SIGTERM);
  const std::optional<Ending> nextEnded = next->Wait(60s);
  ASSERT_TRUE(nextEnded);
  EXPECT_EQ(nextEnded->code, 0);
}

}  // namespace
}  // namespace Desktop
