// The folders the program makes on its way to its own (a missing $XDG_CONFIG_HOME and its
// parent, a missing $XDG_DATA_HOME) are the user's alone, whatever umask the session set.
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;

class ProgramFoldersTest : public ProgramTest {};

TEST_F(ProgramFoldersTest, FoldersMadeOnTheWayToItsOwnAreTheUsersAloneUnderAnOpenUmask) {
  const fs::path data = folder.path / "data";
  fs::remove_all(data);
  configHome = folder.path / "fresh" / "config";
  const mode_t sessionUmask = umask(0);
  auto program = Start();
  umask(sessionUmask);
  // Signing in stores the token, protected by a key kept below $XDG_DATA_HOME.
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(TestX::WaitUntil([&] { return fs::exists(data / "Vantrell" / "protection.key"); }, 30s));
  for (const fs::path& made : {folder.path / "fresh", configHome, configHome / "Vantrell", data,
                               data / "Vantrell"}) {
    struct stat info {};
    ASSERT_EQ(stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made << " is " << std::oct << (info.st_mode & 07777);
  }
  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));
}

}  // namespace
}  // namespace Desktop
