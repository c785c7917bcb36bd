// The installation as a package would make it: the program, its desktop entry (valid by the
// freedesktop rules) and its icons in the hicolor theme, each PNG of the size its folder names;
// the program's texts and debug information name no folder of the machine that built it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

namespace {

namespace fs = boost::filesystem;

// The width and height stored in a PNG file's header; 0 when it is not a PNG.
std::pair<uint32_t, uint32_t> PngSize(const fs::path& file) {
  const std::string bytes = TestProcess::ReadFile(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto word = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  return {word(16), word(20)};
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("cmake --install '" VANTRELL_BUILD_DIR "' --prefix '" + prefix.path.string() +
                  "' > '" + (prefix.path / "install.log").string() + "' 2>&1"),
              0)
        << TestProcess::ReadFile(prefix.path / "install.log");
  }
  TestProcess::TempFolder prefix;
};

TEST_F(InstallTest, TheProgramItsDesktopEntryAndItsIconsGoWhereTheDesktopLooks) {
  const fs::path program = prefix.path / "bin" / "vantrell";
  struct stat info {};
  ASSERT_EQ(stat(program.c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);

  const fs::path entry = prefix.path / "share" / "applications" / "vantrell.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(Shell("desktop-file-validate '" + entry.string() + "'"), 0);
  const std::string text = TestProcess::ReadFile(entry);
  for (const char* line : {"\nExec=vantrell\n", "\nIcon=vantrell\n", "\nType=Application\n",
                           "\nTerminal=false\n", "\nExec=vantrell /d\n",
                           "\nStartupWMClass=Vantrell\n"})
    EXPECT_EQ(TestProcess::Count(text, line), 1) << line;

  const fs::path theme = prefix.path / "share" / "icons" / "hicolor";
  for (const char* name : {"vantrell", "vantrell-tracking", "vantrell-signed-out", "vantrell-idle"}) {
    for (uint32_t size : {16u, 32u, 48u, 128u, 256u}) {
      const std::string folder = std::to_string(size) + "x" + std::to_string(size);
      const fs::path icon = theme / folder / "apps" / (std::string(name) + ".png");
      SCOPED_TRACE(icon.string());
      EXPECT_EQ(PngSize(icon), std::make_pair(size, size));
    }
    EXPECT_TRUE(fs::exists(theme / "scalable" / "apps" / (std::string(name) + ".svg")));
  }
  // The program's own icon is the blue one, the icon the tray shows before any state.
  EXPECT_EQ(TestProcess::ReadFile(theme / "48x48" / "apps" / "vantrell.png"),
            TestProcess::ReadFile(VANTRELL_SOURCE_DIR "/resources/icons/icon-101-48.png"));
  EXPECT_EQ(TestProcess::ReadFile(theme / "48x48" / "apps" / "vantrell-tracking.png"),
            TestProcess::ReadFile(VANTRELL_SOURCE_DIR "/resources/icons/icon-102-48.png"));
}

TEST_F(InstallTest, TheProgramHoldsNoPathOfTheBuild) {
  // GCC 12 writes the compiler's input file names into the sanitizers' own tables of globals and
  // checks without applying -ffile-prefix-map; a sanitized build is a test build, never installed.
  if (std::string(VANTRELL_PROGRAM_SANITIZERS) != "")
    GTEST_SKIP() << "built with -fsanitize=" VANTRELL_PROGRAM_SANITIZERS;
  // What `strings -a` would list, and more: every byte of the program, debug information too.
  const std::string program = TestProcess::ReadFile(prefix.path / "bin" / "vantrell");
  ASSERT_GT(program.size(), 0u);
  for (const std::string folder : {VANTRELL_SOURCE_DIR "/", VANTRELL_BUILD_DIR "/"})
    EXPECT_EQ(program.find(folder), std::string::npos) << folder;
}

}  // namespace
