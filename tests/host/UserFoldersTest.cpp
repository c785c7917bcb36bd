// The user's folders: the XDG variables when they hold absolute paths, the documented
// fallbacks below the home folder otherwise.
#include "platforms/host/UserFolders.hpp"

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

namespace {

using TestProcess::ScopedEnv;

// One row of the table: the first three fields are the environment to set, the last two what the
// two folder functions must then return.
struct FolderCase {
  const char* configHome;  // null: unset
  const char* dataHome;
  const char* home;
  const char* roaming;  // expected
  const char* data;
};

// Only absolute XDG values are used as they stand; unset, empty ("") and relative values all fall
// back to .config and .local/share below HOME.
TEST(UserFoldersTest, XdgVariablesWinWhenAbsoluteAndTheHomeFolderOtherwise) {
  const FolderCase cases[] = {
      {"/x/config", "/x/data", "/home/u", "/x/config", "/x/data"},
      {nullptr, nullptr, "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"", "", "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"relative/config", "relative/data", "/home/u", "/home/u/.config", "/home/u/.local/share"},
  };
  for (const FolderCase& c : cases) {
    // Declared inside the loop body, so each row's three variables are set anew and their guards
    // end with that row.
    ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
    ScopedEnv data("XDG_DATA_HOME", c.dataHome);
    ScopedEnv home("HOME", c.home);
    // The streamed text names the variable's value, or "unset" for null, so a failure shows which
    // row broke.
    EXPECT_EQ(Host::RoamingAppDataFolder().string(), c.roaming) << (c.configHome ? c.configHome : "unset");
    EXPECT_EQ(Host::UserDataFolder().string(), c.data) << (c.dataHome ? c.dataHome : "unset");
  }
}

// With HOME unset as well, the exact folder depends on the account running the test, so only an
// absolute path ending in .config is required.
TEST(UserFoldersTest, WithoutHomeThePasswordDatabaseNamesTheHomeFolder) {
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  const boost::filesystem::path folder = Host::RoamingAppDataFolder();
  EXPECT_TRUE(folder.is_absolute()) << folder;
  EXPECT_EQ(folder.filename(), ".config");
}

// TempFolder gives an existing directory, and the result must equal its path exactly.
TEST(UserFoldersTest, TheRuntimeFolderIsXdgRuntimeDirWhenSet) {
  TestProcess::TempFolder runtime;
  ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path.c_str());
  EXPECT_EQ(Host::UserRuntimeFolder(), runtime.path);
}

}  // namespace
