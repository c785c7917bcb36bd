// The installation file: what a good file yields, and one clear error, without the secret,
// for each way a file can be missing or malformed.
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "backend/Vantrell/Installation.hpp"

namespace {

const char* const kToken = "AbCdEfGhIjKlMnOpQrStUv";
const char* const kSecret = "abc-def_ghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";

class InstallationTest : public ::testing::Test {
 protected:
  InstallationTest()
      : folder(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("vantrell-installation-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(folder);
  }
  ~InstallationTest() override {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(folder, ignored);
  }

  std::string write(const std::string& text) const {
    const std::string path = (folder / "installation.json").string();
    std::ofstream(path) << text;
    return path;
  }

  // A good file, or one with the given values; `extra` adds members at its end.
  static std::string file(const std::string& token = kToken, const std::string& secret = kSecret,
                          const std::string& production = "https://api.example.org/api/v1",
                          const std::string& extra = "") {
    return "{\"client_token\": \"" + token + "\", \"client_secret\": \"" + secret +
           "\", \"endpoints\": {\"production\": \"" + production +
           "\", \"localhost\": \"http://127.0.0.1:3000/api/v1\"}, \"website\": "
           "\"https://www.example.org\"" + extra + "}";
  }

  boost::filesystem::path folder;
};

TEST_F(InstallationTest, GoodFileGivesEveryValue) {
  Vantrell::Installation got;
  std::string error;
  ASSERT_TRUE(Vantrell::LoadInstallation(write(file()), got, error)) << error;
  EXPECT_EQ(got.client_token, kToken);
  EXPECT_EQ(got.client_secret, kSecret);
  EXPECT_EQ(got.production, "https://api.example.org/api/v1");
  EXPECT_EQ(got.localhost, "http://127.0.0.1:3000/api/v1");
  EXPECT_EQ(got.localpow, "");
  EXPECT_EQ(got.staging, "");
  EXPECT_EQ(got.website, "https://www.example.org");
  EXPECT_EQ(got.spool_cap_mb, 500u);
  EXPECT_EQ(got.upload_spread_s, 60u);
  EXPECT_EQ(got.idle_timeout_seconds, 300u);

  ASSERT_TRUE(Vantrell::LoadInstallation(write(file(kToken, kSecret, "http://127.0.0.1:41234/api/v1",
                                                     ", \"spool_cap_mb\": 64, \"upload_spread_s\": 0")),
                                         got, error))
      << error;
  EXPECT_EQ(got.spool_cap_mb, 64u);
  EXPECT_EQ(got.upload_spread_s, 0u);
  EXPECT_EQ(got.production, "http://127.0.0.1:41234/api/v1");
  ASSERT_TRUE(Vantrell::LoadInstallation(
      write(file(kToken, kSecret, "https://a/api/v1", ", \"upload_spread_s\": 3600")), got, error))
      << error;
  EXPECT_EQ(got.upload_spread_s, 3600u);

  // A shorter idle time-out, up to the built-in one.
  for (const unsigned seconds : {1u, 5u, 300u}) {
    ASSERT_TRUE(Vantrell::LoadInstallation(
        write(file(kToken, kSecret, "https://a/api/v1",
                   ", \"idle_timeout_seconds\": " + std::to_string(seconds))),
        got, error))
        << error;
    EXPECT_EQ(got.idle_timeout_seconds, seconds);
  }
}

TEST_F(InstallationTest, BadFilesGiveOneClearErrorAndChangeNothing) {
  const std::string missing = (folder / "absent.json").string();
  const struct {
    std::string text;  // empty: the file does not exist
    std::string expected;
  } cases[] = {
      {"", "cannot be read"},
      {"{\"client_token\": ", "is not valid JSON: line 1"},
      {"[1, 2]", "must hold a JSON object"},
      {"\"text\"", "must hold a JSON object"},
      {"{\"client_secret\": \"x\"}", "lacks \"client_token\""},
      {file("short"), "\"client_token\" must be 22 ASCII letters and digits"},
      {file("AbCdEfGhIjKlMnOpQrSt-v"), "\"client_token\" must be 22"},
      {file(kToken, "abc-def_ghijklmnopqrstuvwxyzABCDEFGHIJKLMN+"), "\"client_secret\" must be 43"},
      {file(kToken, "abc"), "\"client_secret\" must be 43"},
      {"{\"client_token\": \"" + std::string(kToken) + "\", \"client_secret\": {\"a\": 1}}",
       "\"client_secret\" must be a text"},
      {file(kToken, kSecret, "https://api.example.org/api/v2"), "\"endpoints.production\" must be"},
      {file(kToken, kSecret, "ftp://api.example.org/api/v1"), "\"endpoints.production\" must be"},
      {file(kToken, kSecret, "https:///api/v1"), "\"endpoints.production\" must be"},
      {file(kToken, kSecret, ""), "\"endpoints.production\" must not be empty"},
      {"{\"client_token\": \"" + std::string(kToken) + "\", \"client_secret\": \"" + kSecret +
           "\", \"website\": \"https://w\"}",
       "lacks \"endpoints.production\""},
      {"{\"client_token\": \"" + std::string(kToken) + "\", \"client_secret\": \"" + kSecret +
           "\", \"endpoints\": {\"production\": \"https://a/api/v1\"}, \"website\": \"mailto:x\"}",
       "\"website\" must be"},
      {"{\"client_token\": \"" + std::string(kToken) + "\", \"client_secret\": \"" + kSecret +
           "\", \"endpoints\": {\"production\": \"https://a/api/v1\"}}",
       "lacks \"website\""},
      {file(kToken, kSecret, "https://a/api/v1", ", \"spool_cap_mb\": 0"), "\"spool_cap_mb\" must be"},
      {file(kToken, kSecret, "https://a/api/v1", ", \"spool_cap_mb\": -5"), "\"spool_cap_mb\" must be"},
      {file(kToken, kSecret, "https://a/api/v1", ", \"spool_cap_mb\": 1.5"), "\"spool_cap_mb\" must be"},
      {file(kToken, kSecret, "https://a/api/v1", ", \"spool_cap_mb\": 99999999999"),
       "\"spool_cap_mb\" must be"},
      {file(kToken, kSecret, "https://a/api/v1", ", \"upload_spread_s\": -1"),
       "\"upload_spread_s\" must be a whole number of seconds from 0 to 3600"},
      {file(kToken, kSecret, "https://a/api/v1", ", \"upload_spread_s\": 3601"),
       "\"upload_spread_s\" must be"},
      {file(kToken, kSecret, "https://a/api/v1", ", \"upload_spread_s\": \"soon\""),
       "\"upload_spread_s\" must be"},
      // Never longer than the built-in time-out: idle time would go unasked.
      {file(kToken, kSecret, "https://a/api/v1", ", \"idle_timeout_seconds\": 301"),
       "\"idle_timeout_seconds\" must be a whole number of seconds from 1 to 300"},
      {file(kToken, kSecret, "https://a/api/v1", ", \"idle_timeout_seconds\": 0"),
       "\"idle_timeout_seconds\" must be"},
      {file(kToken, kSecret, "https://a/api/v1", ", \"idle_timeout_seconds\": \"ten\""),
       "\"idle_timeout_seconds\" must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Vantrell::Installation got;
    got.client_token = "unchanged";
    std::string error;
    const std::string path = c.text.empty() ? missing : write(c.text);
    EXPECT_FALSE(Vantrell::LoadInstallation(path, got, error));
    EXPECT_NE(error.find("Installation file \"" + path + "\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find("abc-def_"), std::string::npos) << "the secret is never repeated";
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(got.client_token, "unchanged");
  }
}

TEST_F(InstallationTest, EnvironmentNamesTheFile) {
  unsetenv("VANTRELL_INSTALLATION");
  EXPECT_EQ(Vantrell::InstallationPath(), "/etc/vantrell/installation.json");
  setenv("VANTRELL_INSTALLATION", "", 1);
  EXPECT_EQ(Vantrell::InstallationPath(), "/etc/vantrell/installation.json");
  const std::string path = write(file());
  setenv("VANTRELL_INSTALLATION", path.c_str(), 1);
  EXPECT_EQ(Vantrell::InstallationPath(), path);
  Vantrell::Installation got;
  std::string error;
  EXPECT_TRUE(Vantrell::LoadInstallation(got, error)) << error;
  EXPECT_EQ(got.client_token, kToken);
  unsetenv("VANTRELL_INSTALLATION");
}

}  // namespace
