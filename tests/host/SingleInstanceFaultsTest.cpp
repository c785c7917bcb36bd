// The single-instance lock when another user has taken the lock folder of the temporary
// directory first: the lock must still keep a second instance out.
#include "platforms/host/SingleInstance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

namespace {

using Host::SingleInstance;
using TestProcess::ScopedEnv;
using TestProcess::TempFolder;

const char NAME[] = "Vantrell-{5A60A807-D40C-4554-935A-E570B818DF75}";
const uid_t NOBODY = 65534;

class SingleInstanceFaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    // Someone else made the lock folder before us and keeps it.
    ASSERT_EQ(mkdir(hijacked.c_str(), 0777), 0);
    ASSERT_EQ(chown(hijacked.c_str(), NOBODY, NOBODY), 0);
  }

  int StateInChild() {
    return TestProcess::Run([](int) { return SingleInstance(NAME).GetState(); }).code;
  }

  TempFolder tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path.c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path / "config").c_str()};
  ScopedEnv noRuntime{"XDG_RUNTIME_DIR", nullptr};
  const boost::filesystem::path hijacked = tmp.path / ("vantrell-" + std::to_string(geteuid()));
};

TEST_F(SingleInstanceFaultsTest, ALockFolderOfAnotherUserFallsBackToTheApplicationFolder) {
  testing::internal::CaptureStdout();
  SingleInstance first(NAME);
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_EQ(first.GetState(), SingleInstance::Acquired) << output;
  EXPECT_EQ(first.GetLockFile().parent_path(), tmp.path / "config" / "Vantrell");
  struct stat info {};
  ASSERT_EQ(stat((tmp.path / "config" / "Vantrell").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(boost::filesystem::is_empty(hijacked)) << "nothing of ours in their folder";

  EXPECT_EQ(StateInChild(), SingleInstance::AlreadyRunning) << "two instances would run";
}

TEST_F(SingleInstanceFaultsTest, InstancesThatSeeDifferentRuntimeFoldersStillExcludeEachOther) {
  // The first instance has a session runtime folder, the second (started outside the session)
  // finds only the taken folder in the temporary directory.
  TempFolder runtime;
  chmod(runtime.path.c_str(), 0700);
  std::optional<SingleInstance> first;
  {
    ScopedEnv session("XDG_RUNTIME_DIR", runtime.path.c_str());
    first.emplace(NAME);
  }
  ASSERT_EQ(first->GetState(), SingleInstance::Acquired);
  EXPECT_EQ(first->GetLockFile().parent_path(), runtime.path);
  EXPECT_EQ(StateInChild(), SingleInstance::AlreadyRunning) << "two instances would run";
  first.reset();
  EXPECT_EQ(StateInChild(), SingleInstance::Acquired);
}

}  // namespace
