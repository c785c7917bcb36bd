// The platform object where others can look: under the usual umask 022 everything it makes in
// the application folder (the folder itself, the logs, the marker, the stored files such as
// screenshots and the spool) must still be the user's alone.
#include "platforms/win32/W32Platform.hpp"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"
#include "QuietPlatform.hpp"
#include "XServerFixture.hpp"

namespace {

namespace fs = boost::filesystem;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class W32PlatformFaultsTest : public TestX::XServerTest {
 protected:
  TestProcess::TempFolder folder;
  TestProcess::ScopedEnv config{"XDG_CONFIG_HOME", (folder.path / "config").c_str()};
  TestProcess::ScopedEnv data{"XDG_DATA_HOME", (folder.path / "data").c_str()};
  const fs::path applicationFolder = folder.path / "config" / "Vantrell";
};

TEST_F(W32PlatformFaultsTest, EverythingInTheApplicationFolderIsPrivateUnderAnOpenUmask) {
  for (const bool existing : {false, true}) {
    if (existing) {
      fs::remove_all(applicationFolder);
      fs::create_directories(applicationFolder / "logs");
      chmod(applicationFolder.c_str(), 0755);
      chmod((applicationFolder / "logs").c_str(), 0755);
    }
    const TestProcess::Result result = TestProcess::Run([](int) {
      umask(022);
      QuietPlatform platform;
      std::unique_ptr<std::ostream> file;
      platform.CreateStorageFile("screen-1.jpg", file);
      *file << "jpeg";
      file.reset();
      return 0;
    });
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_EQ(ModeOf(applicationFolder), 0700u) << "existing " << existing;
    EXPECT_EQ(ModeOf(applicationFolder / "logs"), 0700u) << "existing " << existing;
    EXPECT_EQ(ModeOf(applicationFolder / "logs" / "vantrell.log"), 0600u);
    EXPECT_EQ(ModeOf(applicationFolder / "screen-1.jpg"), 0600u);
  }
}

}  // namespace
