// The installation file: what a good file yields; one clear fault, without the secret, for each
// way a file can be missing, not a file, too large, too deep or malformed; and an optional value
// out of range or of the wrong type replaced by its default, with a line that names it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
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
      {"", "cannot be used: it does not exist"},
      {"{\"client_token\": ", "is not valid JSON (line 1"},
      {"[1, 2]", "does not hold a JSON object"},
      {"\"text\"", "is not valid JSON (line 1: expected object or array)"},
      {"{} x", "is not valid JSON (line 1: garbage after data)"},
      // Deeper than the settings file may nest: refused before the reader could run the stack
      // out, wherever the nesting is.
      {std::string(100000, '['), "is nested deeper than 32 levels (line 1)"},
      {file(kToken, kSecret, "https://a/api/v1",
            ", \"deep\": " + std::string(32, '[') + std::string(32, ']')),
       "is nested deeper than 32 levels"},
      {"{\"client_secret\": \"x\"}", "lacks \"client_token\""},
      {file("short"), "\"client_token\" must be 22 ASCII letters and digits"},
      {file("AbCdEfGhIjKlMnOpQrSt-v"), "\"client_token\" must be 22"},
      {file(kToken, "abc-def_ghijklmnopqrstuvwxyzABCDEFGHIJKLMN+"), "\"client_secret\" must be 43"},
      {file(kToken, "abc"), "\"client_secret\" must be 43"},
      {"{\"client_token\": \"" + std::string(kToken) + "\", \"client_secret\": {\"a\": 1}}",
       "\"client_secret\" must be a text"},
      {"{\"client_token\": [\"" + std::string(kToken) + "\"]}", "\"client_token\" must be a text"},
      // 22 digits would make a token as a text; as a number they are none.
      {"{\"client_token\": 1234567890123456789012, \"client_secret\": \"" + std::string(kSecret) +
           "\"}",
       "\"client_token\" must be a text"},
      {"{\"client_token\": \"" + std::string(kToken) + "\", \"client_secret\": \"" + kSecret +
           "\", \"endpoints\": {\"production\": \"https://a/api/v1\"}, \"website\": {}}",
       "\"website\" must be a text"},
      {file(kToken, kSecret, "https://api.example.org/api/v2"), "\"endpoints.production\" must be"},
      {"{\"client_token\": \"" + std::string(kToken) + "\", \"client_secret\": \"" + kSecret +
           "\", \"endpoints\": \"https://a/api/v1\", \"website\": \"https://w\"}",
       "lacks \"endpoints.production\""},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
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

// Only a regular file is read, a link to one included; a named pipe is refused at once, not
// read from until someone writes to it.
TEST_F(InstallationTest, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  const boost::filesystem::path good = write(file());
  const boost::filesystem::path link = folder / "link.json";
  boost::filesystem::create_symlink(good, link);
  Vantrell::Installation got;
  const Vantrell::InstallationReport linked = Vantrell::ReadInstallation(link.string(), got);
  EXPECT_TRUE(linked.Usable()) << linked.FaultLine();
  EXPECT_EQ(got.client_token, kToken);

  const boost::filesystem::path sub = folder / "a-folder";
  boost::filesystem::create_directory(sub);
  const boost::filesystem::path pipe = folder / "a-pipe";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  const boost::filesystem::path linkToFolder = folder / "folder-link";
  boost::filesystem::create_directory_symlink(sub, linkToFolder);
  const struct {
    boost::filesystem::path path;
    std::string expected;
  } cases[] = {
      {sub, "cannot be used: it is a folder, not a regular file"},
      {pipe, "cannot be used: it is a named pipe, not a regular file"},
      {linkToFolder, "cannot be used: it is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    Vantrell::Installation unchanged;
    unchanged.client_token = "unchanged";
    auto load = std::async(std::launch::async, [&] {
      return Vantrell::ReadInstallation(c.path.string(), unchanged);
    });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A reader blocked on the pipe: a writer that comes and goes lets it go.
      close(open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
      load.wait();
      ADD_FAILURE() << "the load waited for a writer";
      continue;
    }
    const Vantrell::InstallationReport report = load.get();
    EXPECT_FALSE(report.Usable());
    EXPECT_EQ(report.FaultLine(), "Installation file \"" + c.path.string() + "\" " + c.expected);
    EXPECT_EQ(unchanged.client_token, "unchanged");
  }
}

// The size limit is the settings file's: a good file padded to the limit is read, one byte more
// is refused before it is read.
TEST_F(InstallationTest, AFileOverTheSizeLimitIsRefused) {
  const std::string text = file();
  std::string padded = text + std::string(Vantrell::kMaxInstallationBytes - text.size(), ' ');
  Vantrell::Installation got;
  const Vantrell::InstallationReport atLimit = Vantrell::ReadInstallation(write(padded), got);
  EXPECT_TRUE(atLimit.Usable()) << atLimit.FaultLine();
  padded += ' ';
  const Vantrell::InstallationReport over = Vantrell::ReadInstallation(write(padded), got);
  EXPECT_FALSE(over.Usable());
  EXPECT_EQ(over.fault, "it is larger than 1 MiB");
}

// An optional value out of its range or of the wrong type is replaced by its default, with one
// line naming the key, the value found and the default; the rest of the file is used.
TEST_F(InstallationTest, OptionalValuesOutOfRangeFallBackToTheirDefaults) {
  const struct {
    std::string member;  // as it stands in the file
    std::string line;    // the replaced line after the file's name
  } cases[] = {
      {"\"idle_timeout_seconds\": 0",
       "\"idle_timeout_seconds\" is \"0\", not a whole number of seconds from 1 to 300; the "
       "default, 300, is used"},
      {"\"idle_timeout_seconds\": -1", "\"idle_timeout_seconds\" is \"-1\", not"},
      {"\"idle_timeout_seconds\": 301", "\"idle_timeout_seconds\" is \"301\", not"},
      {"\"idle_timeout_seconds\": 1e9", "\"idle_timeout_seconds\" is \"1e9\", not"},
      {"\"idle_timeout_seconds\": 1.5", "\"idle_timeout_seconds\" is \"1.5\", not"},
      {"\"idle_timeout_seconds\": \"abc\"", "\"idle_timeout_seconds\" is the text \"abc\", not"},
      // A number written as a text is a text: the file says something other than it means.
      {"\"idle_timeout_seconds\": \"9\"",
       "\"idle_timeout_seconds\" is the text \"9\", not a whole number of seconds from 1 to 300; "
       "the default, 300, is used"},
      {"\"idle_timeout_seconds\": true", "\"idle_timeout_seconds\" is \"true\", not"},
      {"\"idle_timeout_seconds\": 99999999999999999999999", "\"idle_timeout_seconds\" is \"999"},
      {"\"idle_timeout_seconds\": {\"a\": 1}",
       "\"idle_timeout_seconds\" is an object or a list, not"},
      {"\"upload_spread_s\": -1",
       "\"upload_spread_s\" is \"-1\", not a whole number of seconds from 0 to 3600; the "
       "default, 60, is used"},
      {"\"upload_spread_s\": 3601", "\"upload_spread_s\" is \"3601\", not"},
      {"\"upload_spread_s\": \"soon\"", "\"upload_spread_s\" is the text \"soon\", not"},
      {"\"upload_spread_s\": \"0\"", "\"upload_spread_s\" is the text \"0\", not"},
      {"\"upload_spread_s\": null", "\"upload_spread_s\" is \"null\", not"},
      {"\"spool_cap_mb\": 0",
       "\"spool_cap_mb\" is \"0\", not a whole number of megabytes above 0; the default, 500, "
       "is used"},
      {"\"spool_cap_mb\": 99999999999", "\"spool_cap_mb\" is \"99999999999\", not"},
      {"\"spool_cap_mb\": [5]", "\"spool_cap_mb\" is an object or a list, not"},
      {"\"spool_cap_mb\": {}", "\"spool_cap_mb\" is an object or a list, not"},
      {"\"spool_cap_mb\": \"9\"", "\"spool_cap_mb\" is the text \"9\", not"},
      {"\"spool_cap_mb\": \"\"", "\"spool_cap_mb\" is the text \"\", not"},
      // A value with a line feed stays on one line.
      {"\"spool_cap_mb\": \"5\\n\"", "\"spool_cap_mb\" is the text \"5\\x0A\", not"},
      {"\"endpoints\": {\"production\": \"https://a/api/v1\", \"staging\": \"ftp://s/api/v1\"}",
       "\"endpoints.staging\" is \"ftp://s/api/v1\", not an http:// or https:// address whose "
       "path ends in \"/api/v1\"; the default, none, is used"},
      // An address is a text; a number or an empty object in its place is not an empty one.
      {"\"endpoints\": {\"production\": \"https://a/api/v1\", \"staging\": 5}",
       "\"endpoints.staging\" is \"5\", not"},
      {"\"endpoints\": {\"production\": \"https://a/api/v1\", \"staging\": {}}",
       "\"endpoints.staging\" is an object or a list, not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The member comes last; "endpoints" stands in place of the good file's own.
    const bool endpoints = c.member.rfind("\"endpoints\"", 0) == 0;
    const std::string text =
        endpoints ? "{\"client_token\": \"" + std::string(kToken) + "\", \"client_secret\": \"" +
                        kSecret + "\", \"website\": \"https://w\", " + c.member + "}"
                  : file(kToken, kSecret, "https://a/api/v1", ", " + c.member);
    const std::string path = write(text);
    Vantrell::Installation got;
    const Vantrell::InstallationReport report = Vantrell::ReadInstallation(path, got);
    ASSERT_TRUE(report.Usable()) << report.FaultLine();
    EXPECT_EQ(got.client_token, kToken);
    EXPECT_EQ(got.production, "https://a/api/v1");
    EXPECT_EQ(got.idle_timeout_seconds, 300u);
    EXPECT_EQ(got.upload_spread_s, 60u);
    EXPECT_EQ(got.spool_cap_mb, 500u);
    EXPECT_EQ(got.staging, "");
    ASSERT_EQ(report.replaced.size(), 1u);
    const std::string& line = report.replaced.front();
    EXPECT_EQ(line.rfind("Installation file \"" + path + "\": " + c.line, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }

  // Several at once: one line each, and a good one beside them is kept.
  Vantrell::Installation got;
  const Vantrell::InstallationReport report = Vantrell::ReadInstallation(
      write(file(kToken, kSecret, "https://a/api/v1",
                 ", \"idle_timeout_seconds\": 301, \"upload_spread_s\": 7, "
                 "\"spool_cap_mb\": \"x\"")),
      got);
  ASSERT_TRUE(report.Usable()) << report.FaultLine();
  EXPECT_EQ(report.replaced.size(), 2u);
  EXPECT_EQ(got.upload_spread_s, 7u);
  EXPECT_EQ(got.idle_timeout_seconds, 300u);
  EXPECT_EQ(got.spool_cap_mb, 500u);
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
