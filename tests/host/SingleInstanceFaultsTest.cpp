// The single-instance lock when another user has taken the lock folder of the temporary
// directory first, or something of the user's own sits where a lock file belongs: the lock
// must still keep a second instance out, or say that it cannot.
#include "platforms/host/SingleInstance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <boost/filesystem.hpp>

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

// A lock file that cannot be opened because something else has its name: a folder with a file
// in it, or a link (the lock is never taken through a link).
enum class Squat { None, Folder, Link };

void SquatOn(const boost::filesystem::path& file, Squat squat) {
  switch (squat) {
    case Squat::None: return;
    case Squat::Folder:
      boost::filesystem::create_directories(file);
      TestProcess::WriteFile(file / "theirs", "x");
      return;
    case Squat::Link:
      boost::filesystem::create_symlink(file.parent_path() / "elsewhere", file);
      return;
  }
}

TEST(SquattedLockTest, OnlyTheApplicationFoldersLockLetsAStartGoOn) {
  struct Case {
    const char* name;
    Squat runtime;
    Squat application;
    SingleInstance::State expected;
  };
  const Case cases[] = {
      {"runtime lock a folder", Squat::Folder, Squat::None, SingleInstance::Acquired},
      {"runtime lock a link", Squat::Link, Squat::None, SingleInstance::Acquired},
      {"application lock a folder", Squat::None, Squat::Folder, SingleInstance::Unavailable},
      {"application lock a link", Squat::None, Squat::Link, SingleInstance::Unavailable},
      {"both folders", Squat::Folder, Squat::Folder, SingleInstance::Unavailable},
      {"both links", Squat::Link, Squat::Link, SingleInstance::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const boost::filesystem::path runtime = tmp.path / "run";
    const boost::filesystem::path application = tmp.path / "config" / "Vantrell";
    boost::filesystem::create_directories(runtime);
    boost::filesystem::create_directories(application);
    chmod(runtime.c_str(), 0700);
    chmod(application.c_str(), 0700);
    const std::string file = std::string(NAME) + ".lock";
    SquatOn(runtime / file, c.runtime);
    SquatOn(application / file, c.application);
    ScopedEnv session("XDG_RUNTIME_DIR", runtime.c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (tmp.path / "config").c_str());

    testing::internal::CaptureStdout();
    SingleInstance first(NAME);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.GetState(), c.expected) << output;
    EXPECT_NE(output.find("Single-instance lock unavailable"), std::string::npos) << output;
    if (c.expected != SingleInstance::Acquired) continue;
    // The lock that it took keeps the next start out.
    EXPECT_EQ(TestProcess::Run([](int) { return SingleInstance(NAME).GetState(); }).code,
              SingleInstance::AlreadyRunning);
  }
}

}  // namespace
