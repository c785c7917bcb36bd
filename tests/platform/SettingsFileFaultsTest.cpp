// Settings files made by hand or by someone else: nested without end, far too large, or not a
// file at all (a named pipe, a link). Each is an unreadable file, read as empty, never a crash
// or a hang.
#include "platforms/win32/SettingsFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

namespace {

using boost::property_tree::ptree;
using TestProcess::Count;
using TestProcess::ReadFile;
using TestProcess::TempFolder;
using TestProcess::WriteFile;

const char CORRUPTED[] = "Corrupted settings file. Reseting to defaults.";

class SettingsFileFaultsTest : public testing::Test {
 protected:
  // Reads the file in a child (a crash or a hang must not take the test binary with it) and
  // returns what it logged; the child ends with 0 when the configuration stayed as it was.
  TestProcess::Result ReadInChild() {
    TestProcess::Options options;
    options.timeout = std::chrono::seconds(20);
    return TestProcess::Run(
        [this](int) {
          ptree config;
          config.put("account.email", "mine@b");
          const ptree before = config;
          settings.GetLocal(config);
          return config == before ? 0 : 1;
        },
        options);
  }

  TempFolder folder;
  TempFolder keys;
  SettingsFile settings{folder.path, std::make_shared<Host::DataProtection>(
                                         keys.path / "protection.key", "uid:1000 machine:alpha")};
};

TEST_F(SettingsFileFaultsTest, DeepNestingAndOversizedFilesAreCorruptedFilesNotCrashes) {
  const std::string deepArray = std::string(20000, '[') + std::string(20000, ']');
  const std::string deepClient =
      "{\"client\": " + std::string(20000, '[') + std::string(20000, ']') + "}";
  std::string deepObjects = "{\"client\": ";
  for (int i = 0; i < 20000; ++i) deepObjects += "{\"a\": ";
  deepObjects += "\"x\"" + std::string(20000, '}') + "}";
  // Just over the limit, padded with blanks, so only the size rejects it.
  const std::string oversized =
      "{\"email\": \"big@b\"" + std::string(1024 * 1024, ' ') + "}";
  for (const std::string& content : {deepArray, deepClient, deepObjects, oversized}) {
    WriteFile(settings.GetPath(), content);
    const TestProcess::Result result = ReadInChild();
    EXPECT_TRUE(result.exited) << "signal " << result.signal << ", size " << content.size();
    EXPECT_EQ(result.code, 0) << content.size();
    EXPECT_EQ(Count(result.output, CORRUPTED), 1) << content.size();
  }
}

TEST_F(SettingsFileFaultsTest, ReasonableNestingAndSizeStillRead) {
  std::string nested = "{\"email\": \"a@b\", \"client\": ";
  for (int i = 0; i < 20; ++i) nested += "{\"n\": ";
  nested += "\"deep\"" + std::string(20, '}') + ", \"pad\": \"" + std::string(900 * 1024, 'p') +
            "\"}";
  WriteFile(settings.GetPath(), nested);
  ptree config;
  settings.GetLocal(config);
  EXPECT_EQ(config.get<std::string>("account.email", ""), "a@b");
  std::string path = "client";
  for (int i = 0; i < 20; ++i) path += ".n";
  EXPECT_EQ(config.get<std::string>(path, ""), "deep");
}

TEST_F(SettingsFileFaultsTest, APipeOrALinkInPlaceOfTheFileIsAnOpenFailure) {
  ASSERT_EQ(mkfifo(settings.GetPath().c_str(), 0600), 0);
  TestProcess::Result result = ReadInChild();
  EXPECT_FALSE(result.timedOut) << "reading a named pipe hung";
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(Count(result.output, CORRUPTED), 1) << result.output;

  // A store replaces the pipe with a real file.
  ptree email;
  email.put("account.email", "a@b");
  testing::internal::CaptureStdout();
  settings.SetLocal(email);
  testing::internal::GetCapturedStdout();
  struct stat info {};
  ASSERT_EQ(lstat(settings.GetPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));

  // A link to a file elsewhere is not followed.
  const boost::filesystem::path elsewhere = keys.path / "other.json";
  WriteFile(elsewhere, "{\"email\": \"theirs@b\"}");
  boost::filesystem::remove(settings.GetPath());
  boost::filesystem::create_symlink(elsewhere, settings.GetPath());
  result = ReadInChild();
  EXPECT_EQ(result.code, 0) << "the linked file was read";
  EXPECT_EQ(Count(result.output, CORRUPTED), 1) << result.output;
}

}  // namespace
