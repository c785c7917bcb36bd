// Log files that someone else put in the way or took away: a named pipe or a link where the log
// or the running marker belongs, a log deleted or replaced during the run, and files and
// folders that a loose umask would leave readable by everybody.
#include "tests/backend/LogTestSupport.hpp"  // first: it includes <regex>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "backend/Log.hpp"
#include "tests/host/ProcessTestSupport.hpp"

namespace {

namespace fs = boost::filesystem;
using logtest::ReadFile;
using logtest::WriteFile;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

void Write(const std::string& text) { Log::Log(logtest::Record(Log::Info, "t.cpp", 1, text)); }

class LogFilesFaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    logtest::ResetLogState();
    fs::create_directories(logs);
  }
  void TearDown() override { logtest::ResetLogState(); }

  // A start in a child process, which must neither hang nor crash; its output is returned.
  TestProcess::Result StartInChild() {
    TestProcess::Options options;
    options.timeout = std::chrono::seconds(20);
    return TestProcess::Run(
        [this](int) {
          Log::Initialize(folder.path);
          Write("after the start");
          Log::Shutdown();
          return 0;
        },
        options);
  }

  const logtest::TempFolder folder;
  const fs::path logs = folder.path / "logs";
};

TEST_F(LogFilesFaultsTest, APipeWhereTheLogOrTheMarkerBelongsIsAnOpenFailureNotAHang) {
  ASSERT_EQ(mkfifo((logs / "vantrell.log").c_str(), 0600), 0);
  TestProcess::Result result = StartInChild();
  EXPECT_FALSE(result.timedOut) << "a pipe in place of the log hung the start";
  EXPECT_EQ(result.code, 0) << result.output;
  EXPECT_NE(result.output.find("[ERROR]"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Cannot open the log file"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("after the start"), std::string::npos);

  // The marker of an unclean run with a pipe as the log: the copy to "error.log" must not wait
  // on the pipe either.
  WriteFile(folder.path / "vantrell.pid", "PID");
  result = StartInChild();
  EXPECT_FALSE(result.timedOut) << "copying a pipe to error.log hung the start";
  EXPECT_EQ(result.code, 0) << result.output;
  EXPECT_FALSE(fs::exists(logs / "error.log"));

  fs::remove(logs / "vantrell.log");
  ASSERT_EQ(mkfifo((folder.path / "vantrell.pid").c_str(), 0600), 0);
  result = StartInChild();
  EXPECT_FALSE(result.timedOut) << "a pipe in place of the running marker hung the start";
  EXPECT_EQ(result.code, 0) << result.output;
  EXPECT_NE(result.output.find("Cannot write the running marker"), std::string::npos)
      << result.output;
  EXPECT_NE(ReadFile(logs / "vantrell.log").find("after the start"), std::string::npos);
}

TEST_F(LogFilesFaultsTest, ALinkWhereTheLogBelongsIsNotFollowed) {
  const logtest::TempFolder elsewhere;
  const fs::path target = elsewhere.path / "victim";
  WriteFile(target, "theirs\n");
  fs::create_symlink(target, logs / "vantrell.log");
  const TestProcess::Result result = StartInChild();
  EXPECT_EQ(result.code, 0) << result.output;
  EXPECT_EQ(ReadFile(target), "theirs\n") << "records were written through the link";
  EXPECT_NE(result.output.find("Cannot open the log file"), std::string::npos) << result.output;
}

TEST_F(LogFilesFaultsTest, ALogDeletedOrReplacedDuringTheRunIsOpenedAgain) {
  logtest::CaptureStdout([&] { Log::Initialize(folder.path); });
  const fs::path current = logs / "vantrell.log";
  logtest::CaptureStdout([&] {
    Write("before");
    fs::remove(current);
    Write("after the delete");
  });
  EXPECT_NE(ReadFile(current).find("after the delete"), std::string::npos)
      << "the record went into the deleted file";

  // Replaced by another file under the same name (a log viewer that saves a copy).
  WriteFile(logs / "copy", "copied\n");
  fs::rename(logs / "copy", current);
  logtest::CaptureStdout([&] { Write("after the replacement"); });
  EXPECT_NE(ReadFile(current).find("after the replacement"), std::string::npos);
  EXPECT_EQ(ReadFile(current).find("copied\n"), 0u) << "the new file is appended to";
}

TEST_F(LogFilesFaultsTest, FoldersAndFilesArePrivateWhateverTheUmask) {
  // What an earlier version left: everything readable by everybody.
  chmod(folder.path.c_str(), 0755);
  chmod(logs.c_str(), 0755);
  WriteFile(logs / "vantrell.log", "old run\n");
  chmod((logs / "vantrell.log").c_str(), 0644);
  WriteFile(folder.path / "vantrell.pid", "PID");  // the last run did not end cleanly
  chmod((folder.path / "vantrell.pid").c_str(), 0644);

  const TestProcess::Result result = TestProcess::Run([this](int) {
    umask(022);
    Log::Initialize(folder.path);
    Write("a record");
    return 0;
  });
  ASSERT_EQ(result.code, 0) << result.output;
  EXPECT_EQ(ModeOf(logs), 0700u);
  EXPECT_EQ(ModeOf(logs / "vantrell.log"), 0600u);
  EXPECT_EQ(ModeOf(logs / "error.log"), 0600u);
  EXPECT_EQ(ModeOf(folder.path / "vantrell.pid"), 0600u);

  // A fresh folder, nothing there yet.
  const logtest::TempFolder fresh;
  const TestProcess::Result second = TestProcess::Run([&fresh](int) {
    umask(022);
    Log::Initialize(fresh.path / "app");
    Write("a record");
    return 0;
  });
  ASSERT_EQ(second.code, 0) << second.output;
  EXPECT_EQ(ModeOf(fresh.path / "app" / "logs"), 0700u);
  EXPECT_EQ(ModeOf(fresh.path / "app" / "logs" / "vantrell.log"), 0600u);
  EXPECT_EQ(ModeOf(fresh.path / "app" / "vantrell.pid"), 0600u);
}

}  // namespace
