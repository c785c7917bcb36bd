// The program as a process when its surroundings fail it: lock files it cannot take, what an
// unclean end and other programs leave in its log folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(output[0]);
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

}  // namespace
}  // namespace Desktop
