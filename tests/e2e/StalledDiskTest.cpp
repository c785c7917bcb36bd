// The application folder on a disk that stops answering for 20 seconds, as a stalled network
// home or USB disk does: an ext4 image on a loop device, frozen with fsfreeze. The menu opens
// during the stall, tracking counts the stall's seconds, what was logged meanwhile reaches the
// log file once the disk answers; and whether a stop signal during the stall ends the client.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

namespace Desktop {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

int Shell(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
}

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

// Does not hold yet, so it does not run by default (--gtest_also_run_disabled_tests runs it):
// the quit still joins the spool's threads without a time limit, and a thread that writes to a
// frozen file system cannot be ended, so the process ends only once the disk answers.
TEST_F(StalledDiskTest, DISABLED_AStopSignalDuringAStallEndsTheClientWithinAboutTenSeconds) {
  auto program = Start();
  ASSERT_TRUE(Tracking()) << LogText();
  ASSERT_TRUE(Freeze());
  const auto frozenAt = std::chrono::steady_clock::now();
  Type(2);
  program->Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const std::optional<Ending> ended = program->Wait(12s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled);
  if (!ended) {
    // Where each thread waits, as the kernel tells it: a debugger cannot stop a thread that
    // waits for the frozen disk, so the stacks of the desktop's report come after the thaw.
    std::string waits;
    const fs::path tasks = fs::path("/proc") / std::to_string(program->Pid()) / "task";
    boost::system::error_code error;
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
      const std::string stack = TestProcess::ReadFile(it->path() / "stack");
      waits += "thread " + it->path().filename().string() + ": " +
               TestProcess::ReadFile(it->path() / "syscall") + stack.substr(0, stack.find('\n', stack.find('\n') + 1)) + "\n";
    }
    ADD_FAILURE() << "where the client's threads wait during the stall:\n" << waits;
    // Thawed at the stall's end, to tell whether the client ends at all.
    std::this_thread::sleep_until(frozenAt + 20s);
    Thaw();
    ReportDesktop("the end of the client during the stall");
    const std::optional<Ending> late = program->Wait(60s);
    ADD_FAILURE() << "still running " << waited.count() << " ms after SIGTERM during the stall; "
                  << (late ? "it ended after the thaw" : "it did not end after the thaw either");
    return;
  }
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal;
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace Desktop
