// The program as a process when its surroundings fail it: lock files it cannot take, what an
// unclean end and other programs leave in its log folder, a disk without room.
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Something of the user's own where both lock files belong: the lock cannot be taken, and a
// start that went on could not keep a second one out.
TEST_F(ProgramTest, AStartThatCannotTakeTheLockEndsAtOnceWithOneAndAnErrorRecord) {
  const std::string lock = "Vantrell-{5A60A807-D40C-4554-935A-E570B818DF75}.lock";
  for (const fs::path& where : {folder.path / "run", configHome / "Vantrell"}) {
    fs::create_directories(where / lock);
    TestProcess::WriteFile(where / lock / "theirs", "x");
  }
  chmod((configHome / "Vantrell").c_str(), 0700);
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  auto program = Start({}, output[1]);
  close(output[1]);
  const std::optional<Ending> ended = program->Wait(30s);
  ASSERT_TRUE(ended) << "a start without the lock keeps running";
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 1);
  const std::string said = TestProcess::ReadToEnd(output[0]);
  EXPECT_EQ(TestProcess::Count(said, "[ERROR]"), 3) << said;  // both locks, then the end
  EXPECT_EQ(
      TestProcess::Count(said, "Cannot tell whether the client already runs. Exiting process."), 1)
      << said;
  EXPECT_EQ(screen->TrayIconCount(), 0);
  EXPECT_FALSE(fs::exists(LogFile()));
}

// What used to end every start at once: a dangling link where the unclean run's copy goes, and a
// folder with a file in it under the oldest copy's name.
TEST_F(ProgramTest, ThingsInTheLogFolderThatAreNotOursNeitherStopTheStartNorTheLog) {
  const fs::path logs = configHome / "Vantrell" / "logs";
  fs::create_directories(logs / "error.9");
  TestProcess::WriteFile(logs / "error.9" / "theirs", "x");
  TestProcess::WriteFile(logs / "vantrell.log", "the last run\n");
  TestProcess::WriteFile(logs / "error.log", "an older unclean run\n");
  fs::create_symlink(folder.path / "gone", logs / "error.1");
  TestProcess::WriteFile(configHome / "Vantrell" / "vantrell.pid", "PID");
  chmod((configHome / "Vantrell").c_str(), 0700);

  auto program = Start();
  ASSERT_TRUE(WaitForLog("Entering Run loop")) << LogText();
  EXPECT_EQ(LogCount("Last shutdown was not clean"), 1) << LogText();
  EXPECT_EQ(LogCount("is not a log file of ours"), 2) << LogText();
  EXPECT_EQ(TestProcess::ReadFile(logs / "error.log"), "the last run\n");
  EXPECT_EQ(TestProcess::ReadFile(logs / "error.1"), "an older unclean run\n");
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(RunningMarker());
}

// Writes into `file` until the disk holding it is full.
void FillDisk(const fs::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(64 * 1024, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

// What the client tells of a full disk reaches the desktop as an error notification, once in
// the run however many records meet the full disk.
TEST_F(ProgramTest, AFullDiskIsToldOnceInTheRunAsAnErrorNotification) {
  const fs::path app = configHome / "Vantrell";
  fs::create_directories(app);
  TestProcess::ScopedMount disk(app, "size=4m,mode=0700");
  if (!disk.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  // Room kept for the log, so that the test can follow the run; everything else is full.
  fs::create_directories(app / "logs");
  {
    const int fd = open(LogFile().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 2 << 20), 0) << std::strerror(errno);
    close(fd);
  }
  FillDisk(app / "filler");

  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as Demo User")) << LogText();
  // Two tracked records, each posted to a spool without room.
  for (const char* row : {"Clicked: Vantrell Client", "Clicked: Stop working",
                          "Clicked: Start Working", "Clicked: Stop working"}) {
    const int before = LogCount(row);
    ASSERT_NE(OpenMenu(), 0u);
    ASSERT_TRUE(PressInMenu("Down"));
    ASSERT_TRUE(PressInMenu("Return"));
    ASSERT_TRUE(WaitForLog(row, before + 1)) << LogText();
  }
  ASSERT_TRUE(WaitForLog("Notify: The disk is full")) << LogText();
  std::vector<TestX::ShownNotification> shown;
  ASSERT_TRUE(TestX::WaitUntil([&] {
    shown = notifications->CloseAllAndReadHistory();
    return std::any_of(shown.begin(), shown.end(), [](const TestX::ShownNotification& n) {
      return n.body.rfind("The disk is full", 0) == 0;
    });
  }, 30s)) << LogText();
  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));

  shown = notifications->CloseAllAndReadHistory();
  int told = 0;
  for (const TestX::ShownNotification& n : shown) {
    if (n.body.rfind("The disk is full", 0) != 0) continue;
    ++told;
    EXPECT_EQ(n.body,
              "The disk is full: screenshots waiting for upload are dropped to keep the activity "
              "records. Free some space on the disk.");
  }
  EXPECT_EQ(told, 1) << LogText();
  EXPECT_EQ(LogCount("Notify: The disk is full"), 1) << LogText();
}

}  // namespace
}  // namespace Desktop
