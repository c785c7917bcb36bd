// The single-instance lock: one holder at a time, freed by a holder that crashes, never kept by
// programs the holder started, and kept in a private runtime folder.
#include "platforms/host/SingleInstance.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

extern char** environ;

namespace {

using Host::SingleInstance;
using TestProcess::TempFolder;

const char NAME[] = "Vantrell-{5A60A807-D40C-4554-935A-E570B818DF75}";

TEST(SingleInstanceTest, ASecondHolderFailsUntilTheFirstReleases) {
  TempFolder folder;
  {
    SingleInstance first(NAME, folder.path);
    ASSERT_EQ(first.GetState(), SingleInstance::Acquired);
    EXPECT_EQ(first.GetLockFile(), folder.path / (std::string(NAME) + ".lock"));

    SingleInstance again(NAME, folder.path);
    EXPECT_EQ(again.GetState(), SingleInstance::AlreadyRunning);
    const TestProcess::Result other = TestProcess::Run(
        [&](int) { return SingleInstance(NAME, folder.path).GetState(); });
    EXPECT_TRUE(other.exited);
    EXPECT_EQ(other.code, SingleInstance::AlreadyRunning);

    SingleInstance otherName("Vantrell-other", folder.path);
    EXPECT_EQ(otherName.GetState(), SingleInstance::Acquired);
  }
  EXPECT_EQ(SingleInstance(NAME, folder.path).GetState(), SingleInstance::Acquired);
}

TEST(SingleInstanceTest, ACrashedHolderFreesTheLockEvenWhileItsChildRunsOn) {
  TempFolder folder;
  const TestProcess::Result holder = TestProcess::Run([&](int report) {
    SingleInstance lock(NAME, folder.path);
    if (lock.GetState() != SingleInstance::Acquired) return 1;
    pid_t child = -1;
    char sleepName[] = "sleep";
    char seconds[] = "120";
    char* argv[] = {sleepName, seconds, nullptr};
    if (posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0) return 2;
    TestProcess::Report(report, std::to_string(child));
    raise(SIGKILL);
    return 3;
  });
  ASSERT_EQ(holder.signal, SIGKILL) << holder.output;
  const pid_t orphan = std::stoi(holder.output);
  ASSERT_EQ(kill(orphan, 0), 0) << "the holder's child should still run";
  EXPECT_EQ(SingleInstance(NAME, folder.path).GetState(), SingleInstance::Acquired);
  kill(orphan, SIGKILL);
}

TEST(SingleInstanceTest, WithoutARuntimeFolderTheLockLivesInAPrivateFolderOfTheUser) {
  TempFolder tmp;
  TestProcess::ScopedEnv config("XDG_CONFIG_HOME", (tmp.path / "config").c_str());
  TestProcess::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  TestProcess::ScopedEnv tmpdir("TMPDIR", tmp.path.c_str());
  const boost::filesystem::path fallback = tmp.path / ("vantrell-" + std::to_string(geteuid()));
  ASSERT_EQ(mkdir(fallback.c_str(), 0755), 0);  // left open by someone: made private again

  SingleInstance lock(NAME, {});
  ASSERT_EQ(lock.GetState(), SingleInstance::Acquired);
  EXPECT_EQ(lock.GetLockFile().parent_path(), fallback);
  struct stat info {};
  ASSERT_EQ(stat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SingleInstanceTest, AFallbackFolderThatIsALinkIsRefusedAndTheApplicationFolderHoldsTheLock) {
  TempFolder tmp;
  TestProcess::ScopedEnv config("XDG_CONFIG_HOME", (tmp.path / "config").c_str());
  TestProcess::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  TestProcess::ScopedEnv tmpdir("TMPDIR", tmp.path.c_str());
  const boost::filesystem::path elsewhere = tmp.path / "elsewhere";
  boost::filesystem::create_directory(elsewhere);
  boost::filesystem::create_directory_symlink(
      elsewhere, tmp.path / ("vantrell-" + std::to_string(geteuid())));

  testing::internal::CaptureStdout();
  SingleInstance lock(NAME, {});
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lock.GetState(), SingleInstance::Acquired);
  EXPECT_EQ(lock.GetLockFile().parent_path(), tmp.path / "config" / "Vantrell");
  EXPECT_NE(output.find("[ERROR]"), std::string::npos) << output;
  EXPECT_NE(output.find("Single-instance lock unavailable"), std::string::npos) << output;
  EXPECT_TRUE(boost::filesystem::is_empty(elsewhere));
}

}  // namespace
