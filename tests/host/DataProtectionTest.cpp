// Data protection: values open again only under the same key file and the same user and
// machine; the key file is private, shared by every instance, and replaced when damaged.
#include "platforms/host/DataProtection.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

namespace {

using Host::DataProtection;
using TestProcess::TempFolder;

// Keeps only the permission bits; if stat fails, info stays zeroed, so the result is 0 and the
// mode checks fail.
mode_t ModeOf(const boost::filesystem::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class DataProtectionTest : public testing::Test {
 protected:
  TempFolder folder;
  // The key lies in a "keys" folder that does not exist yet, so the first Protect has to create
  // it; the next test checks that folder at 0700.
  const boost::filesystem::path keyFile = folder.path / "keys" / "protection.key";
  // The binding string is part of what a value is sealed with: the same key file under another
  // binding opens nothing.
  DataProtection protection{keyFile, "uid:1000 machine:alpha"};
};

TEST_F(DataProtectionTest, ProtectedValuesCarryTheMarkerAndOpenAgain) {
  // The third value is built with an explicit length of 10 so that its NUL and high bytes stay in
  // the string.
  const std::string values[] = {"0123456789abcdef", "", std::string("nul\0byte\xff\x80", 10)};
  for (const std::string& plain : values) {
    const std::string sealed = protection.Protect(plain);
    EXPECT_TRUE(DataProtection::IsProtected(sealed));
    // 12 is the length of "protected:1:".
    EXPECT_EQ(sealed.compare(0, 12, "protected:1:"), 0) << sealed;
    // Skipped for the empty value, because find("") returns 0 rather than npos.
    if (!plain.empty()) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    EXPECT_NE(protection.Protect(plain), sealed) << "every seal takes a fresh nonce";
    EXPECT_EQ(protection.Unprotect(sealed), plain);
  }
  EXPECT_FALSE(DataProtection::IsProtected("0123456789abcdef"));
  // Unprotect gives nullopt for a value without the marker; it does not hand the value back.
  EXPECT_EQ(protection.Unprotect("0123456789abcdef"), std::nullopt);
}

TEST_F(DataProtectionTest, TheKeyFileIsPrivateAndSharedByEveryInstance) {
  const std::string sealed = protection.Protect("token");
  EXPECT_EQ(ModeOf(keyFile), 0600u);
  EXPECT_EQ(ModeOf(keyFile.parent_path()), 0700u);
  // The key file holds exactly 32 bytes.
  EXPECT_EQ(boost::filesystem::file_size(keyFile), 32u);
  const DataProtection later(keyFile, "uid:1000 machine:alpha");
  EXPECT_EQ(later.Unprotect(sealed), "token");
}

TEST_F(DataProtectionTest, AnotherUserMachineOrKeyCannotOpenAValue) {
  const std::string sealed = protection.Protect("token");
  const DataProtection otherMachine(keyFile, "uid:1000 machine:beta");
  const DataProtection otherUser(keyFile, "uid:1001 machine:alpha");
  const DataProtection otherKey(folder.path / "other.key", "uid:1000 machine:alpha");
  // otherKey seals once so that its own key file exists before it tries the first key's value.
  otherKey.Protect("makes its own key");
  EXPECT_EQ(otherMachine.Unprotect(sealed), std::nullopt);
  EXPECT_EQ(otherUser.Unprotect(sealed), std::nullopt);
  EXPECT_EQ(otherKey.Unprotect(sealed), std::nullopt);

  std::string altered = sealed;
  // Writes 'A' there unless that character already is 'A', then 'B', so the sealed text always
  // changes.
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(protection.Unprotect(altered), std::nullopt);
  EXPECT_EQ(protection.Unprotect("protected:1:not base64!"), std::nullopt);
  EXPECT_EQ(protection.Unprotect("protected:1:"), std::nullopt);
}

TEST_F(DataProtectionTest, ADamagedKeyFileIsSetAsideAndReplaced) {
  const std::string sealed = protection.Protect("token");
  // Five bytes instead of 32 make the key file damaged.
  TestProcess::WriteFile(keyFile, "short");
  // Opening only fails here; the key is set aside and replaced by the next Protect.
  EXPECT_EQ(protection.Unprotect(sealed), std::nullopt);

  // Captures standard output, where that Protect logs its "[ERROR]" line.
  testing::internal::CaptureStdout();
  const std::string resealed = protection.Protect("token");
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("[ERROR]"), std::string::npos) << output;
  EXPECT_EQ(protection.Unprotect(resealed), "token");
  // The damaged contents are kept beside the key, under the key's name plus ".damaged".
  EXPECT_EQ(TestProcess::ReadFile(keyFile.string() + ".damaged"), "short");
  EXPECT_EQ(boost::filesystem::file_size(keyFile), 32u);
}

TEST(DataProtectionDefaultsTest, TheKeyLivesInTheUserDataFolderBoundToThisUserAndMachine) {
  TempFolder data;
  // The default constructor places its key under XDG_DATA_HOME, here a temporary folder.
  TestProcess::ScopedEnv variable("XDG_DATA_HOME", data.path.c_str());
  const DataProtection protection;
  EXPECT_EQ(protection.GetKeyFile(), data.path / "Vantrell" / "protection.key");
  const std::string binding = DataProtection::CurrentBinding();
  // The default binding contains the uid of the running process.
  EXPECT_NE(binding.find("uid:" + std::to_string(getuid())), std::string::npos) << binding;
  EXPECT_EQ(protection.Unprotect(protection.Protect("token")), "token");
}

}  // namespace
