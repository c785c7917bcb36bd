// Log files: rotation at the size limit through the backup suffixes, the start-up banner, the
// running marker, the copies kept after an unclean start, and file failures that must only
// silence the file.
#include "tests/backend/LogTestSupport.hpp"  // first: it includes <regex>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "backend/Log.hpp"
#include "backend/Vantrell/Version.hpp"
#include "tests/host/ProcessTestSupport.hpp"

namespace {

namespace fs = boost::filesystem;
using logtest::CaptureStdout;
using logtest::Lines;
using logtest::ReadFile;
using logtest::WriteFile;

const std::string kDashes(42, '-');

// The texts of the well-formed records in `text`, in order.
std::vector<std::string> Messages(const std::string& text) {
  static const std::regex record(R"(\S+ \S+ \[[A-Z]+\] \[[^\]]+\] [^ :]*:\d+ *(.*))");
  std::vector<std::string> messages;
  for (const std::string& line : Lines(text)) {
    // Filler lines that bring a file to the size limit are no records (and too long for the
    // regular expression engine's recursion).
    if (line.size() > 4096) continue;
    std::smatch m;
    if (std::regex_match(line, m, record)) messages.push_back(m[1]);
  }
  return messages;
}

int Count(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

class LogFilesTest : public testing::Test {
 protected:
  void SetUp() override { logtest::ResetLogState(); }
  void TearDown() override { logtest::ResetLogState(); }

  // One start of the program, as the platform makes it; returns its standard output.
  std::string Start() {
    return CaptureStdout([&] { Log::Initialize(folder.path); });
  }
  // What a new process finds: the files stay, the module's state is fresh.
  void EndProcess() { logtest::ResetLogState(); }

  fs::path Logs(const std::string& name = "") const {
    return name.empty() ? folder.path / "logs" : folder.path / "logs" / name;
  }

  std::vector<std::string> Banner(const std::string& shutdown) const {
    return {kDashes, "Log opened.",
            std::string("Client Version : ") + Version::ClientVersionString,
            "Last shutdown was " + shutdown, kDashes};
  }

  const logtest::TempFolder folder;
};

TEST_F(LogFilesTest, RotatesOnlyAboveTheLimit) {
  const std::uintmax_t sizes[] = {Log::MaxLogFileSize - 1, Log::MaxLogFileSize,
                                  Log::MaxLogFileSize + 1};
  for (const std::uintmax_t size : sizes) {
    logtest::ResetLogState();
    Log::logDirectory = folder.path / std::to_string(size);
    fs::create_directories(Log::logDirectory);
    WriteFile(Log::logDirectory / "vantrell.log", std::string(size, 'a'));

    Log::Rotate();

    const bool rotated = size > Log::MaxLogFileSize;
    EXPECT_EQ(fs::exists(Log::logDirectory / "vantrell.1"), rotated) << size;
    EXPECT_FALSE(fs::exists(Log::logDirectory / "vantrell.2")) << size;
    EXPECT_EQ(fs::file_size(Log::logDirectory / "vantrell.log"), rotated ? 0 : size) << size;
    if (rotated) {
      EXPECT_EQ(fs::file_size(Log::logDirectory / "vantrell.1"), size);
    }
    EXPECT_TRUE(Log::logFile.is_open());
    EXPECT_FALSE(Log::logFile.fail());
  }
}

TEST_F(LogFilesTest, RotationShiftsEveryBackupAndNeverMakesFour) {
  Log::logDirectory = Logs();
  fs::create_directories(Log::logDirectory);
  const char* const suffixes[] = {".1", ".2", ".3", ".5", ".6", ".7", ".8", ".9"};
  for (const char* suffix : suffixes) WriteFile(Logs(std::string("vantrell") + suffix), suffix);
  WriteFile(Logs("vantrell.log"), "current" + std::string(Log::MaxLogFileSize, 'c'));

  Log::Rotate();

  EXPECT_EQ(ReadFile(Logs("vantrell.9")), ".8");
  EXPECT_EQ(ReadFile(Logs("vantrell.8")), ".7");
  EXPECT_EQ(ReadFile(Logs("vantrell.7")), ".6");
  EXPECT_EQ(ReadFile(Logs("vantrell.6")), ".5");
  EXPECT_EQ(ReadFile(Logs("vantrell.5")), ".3");
  EXPECT_EQ(ReadFile(Logs("vantrell.3")), ".2");
  EXPECT_EQ(ReadFile(Logs("vantrell.2")), ".1");
  EXPECT_EQ(ReadFile(Logs("vantrell.1")).substr(0, 7), "current");
  EXPECT_EQ(ReadFile(Logs("vantrell.log")), "");
  EXPECT_FALSE(fs::exists(Logs("vantrell.4")));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(Logs())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 9);
}

TEST_F(LogFilesTest, RecordPastTheLimitStartsTheNewFile) {
  Start();
  const std::streamoff used = Log::logFile.tellp();
  ASSERT_EQ(static_cast<std::uintmax_t>(used), fs::file_size(Logs("vantrell.log")));
  Log::logFile << std::string(Log::MaxLogFileSize - used - 1, 'x') << '\n' << std::flush;
  ASSERT_EQ(fs::file_size(Logs("vantrell.log")), Log::MaxLogFileSize);

  CaptureStdout([] {
    LOG_INFO("at the limit");  // the file holds exactly the limit: no rotation yet
    LOG_INFO("past the limit");
    LOG_INFO("next");
  });

  EXPECT_EQ(Messages(ReadFile(Logs("vantrell.1"))).back(), "at the limit");
  EXPECT_EQ(Messages(ReadFile(Logs("vantrell.log"))),
            (std::vector<std::string>{"past the limit", "next"}));
  EXPECT_FALSE(fs::exists(Logs("vantrell.2")));
}

TEST_F(LogFilesTest, FirstStartWritesMarkerAndBanner) {
  const std::string early = CaptureStdout([] { LOG_INFO("before the file"); });
  EXPECT_EQ(Messages(early), std::vector<std::string>{"before the file"});

  const fs::path app = folder.path / "missing" / "parents";
  const std::string out = CaptureStdout([&] { Log::Initialize(app); });

  EXPECT_EQ(Log::GetLogDir(), app / "logs");
  EXPECT_EQ(ReadFile(app / "vantrell.pid"), "PID");
  const std::string file = ReadFile(app / "logs" / "vantrell.log");
  EXPECT_EQ(Messages(file), Banner("clean"));
  EXPECT_EQ(Lines(file).size(), 5u);
  // The digit records come before the file is open: standard output only.
  std::vector<std::string> expectedOut = {"0", "0"};
  const auto banner = Banner("clean");
  expectedOut.insert(expectedOut.end(), banner.begin(), banner.end());
  EXPECT_EQ(Messages(out), expectedOut);

  CaptureStdout([] { LOG_DEBUG("after the file"); });
  const auto messages = Messages(ReadFile(app / "logs" / "vantrell.log"));
  EXPECT_EQ(messages.back(), "after the file");
  EXPECT_EQ(Count(messages, "before the file"), 0);
}

TEST_F(LogFilesTest, UncleanStartCyclesErrorCopies) {
  Start();
  CaptureStdout([] { LOG_INFO("first run"); });
  EndProcess();  // no Shutdown: the marker stays
  WriteFile(Logs("error.log"), "old error");
  WriteFile(Logs("error.1"), "older error");
  const std::string before = ReadFile(Logs("vantrell.log"));

  const std::string out = Start();

  EXPECT_EQ(ReadFile(Logs("error.log")), before);
  EXPECT_EQ(ReadFile(Logs("error.1")), "old error");
  EXPECT_EQ(ReadFile(Logs("error.2")), "older error");
  EXPECT_FALSE(fs::exists(Logs("error.4")));
  EXPECT_EQ(ReadFile(folder.path / "vantrell.pid"), "PIDPID");

  const auto outMessages = Messages(out);
  EXPECT_EQ(Count(outMessages, "Last shutdown was not clean"), 2);
  EXPECT_EQ(Count(outMessages, "1"), 2);
  // The file holds both runs' banners but none of the start-up's own records.
  const auto fileMessages = Messages(ReadFile(Logs("vantrell.log")));
  EXPECT_EQ(Count(fileMessages, "Last shutdown was not clean"), 1);
  EXPECT_EQ(Count(fileMessages, "Last shutdown was clean"), 1);
  EXPECT_EQ(Count(fileMessages, "1") + Count(fileMessages, "0"), 0);
  const auto lastBanner = Banner("not clean");
  EXPECT_TRUE(std::equal(lastBanner.begin(), lastBanner.end(), fileMessages.end() - 5));
}

TEST_F(LogFilesTest, CleanShutdownMakesNextStartClean) {
  Start();
  Log::Shutdown();
  EXPECT_FALSE(fs::exists(folder.path / "vantrell.pid"));
  EndProcess();

  Start();

  EXPECT_FALSE(fs::exists(Logs("error.log")));
  EXPECT_EQ(ReadFile(folder.path / "vantrell.pid"), "PID");
  const auto messages = Messages(ReadFile(Logs("vantrell.log")));
  EXPECT_EQ(Count(messages, "Last shutdown was clean"), 2);
  // A second Shutdown finds no marker and says nothing.
  Log::Shutdown();
  EXPECT_EQ(CaptureStdout([] { Log::Shutdown(); }), "");
}

TEST_F(LogFilesTest, MarkerWithoutLogIsUncleanWithoutCopy) {
  WriteFile(folder.path / "vantrell.pid", "PID");

  const std::string out = Start();

  EXPECT_FALSE(fs::exists(Logs("error.log")));
  EXPECT_EQ(ReadFile(folder.path / "vantrell.pid"), "PIDPID");
  EXPECT_EQ(Messages(ReadFile(Logs("vantrell.log"))), Banner("not clean"));
  EXPECT_EQ(Count(Messages(out), "Last shutdown was not clean"), 2);
}

TEST_F(LogFilesTest, ExceptionLineOnlyOnStandardOutput) {
  Start();
  const std::runtime_error failure("no route");
  const std::string out = CaptureStdout([&] { LOG_ERROR_EX(failure, "send failed"); });

  EXPECT_NE(out.find("send failed\nException: type=St13runtime_error what=no route\n"),
            std::string::npos)
      << out;
  const std::string file = ReadFile(Logs("vantrell.log"));
  EXPECT_EQ(Messages(file).back(), "send failed");
  EXPECT_EQ(file.find("Exception: type="), std::string::npos);
}

TEST_F(LogFilesTest, UnopenableFileLeavesStandardOutputOnly) {
  fs::create_directories(Logs("vantrell.log"));  // a folder where the file should be

  const std::string out = Start();
  const std::string later = CaptureStdout([] { LOG_INFO("still shown"); });

  EXPECT_NE(out.find("[ERROR]"), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot open the log file"), std::string::npos) << out;
  EXPECT_EQ(Count(Messages(out), "Log opened."), 1);
  EXPECT_EQ(Messages(later), std::vector<std::string>{"still shown"});
  EXPECT_TRUE(Log::logFile.fail());
  EXPECT_TRUE(fs::is_empty(Logs("vantrell.log")));
}

TEST_F(LogFilesTest, FailedRotationSilencesFileWithoutEscaping) {
  Start();
  // A backup that can be neither removed nor moved aside: a folder that is a mount point (for
  // root, whom permissions do not stop), or one in a log folder that became read-only.
  fs::create_directories(Logs("vantrell.9") / "held");
  std::unique_ptr<TestProcess::ScopedMount> mount;
  if (geteuid() == 0) {
    mount = std::make_unique<TestProcess::ScopedMount>(Logs("vantrell.9"), "size=64k");
    ASSERT_TRUE(mount->Mounted());
  } else {
    chmod(Logs().c_str(), 0500);
  }
  Log::logFile << std::string(Log::MaxLogFileSize, 'x') << '\n' << std::flush;
  const std::string before = ReadFile(Logs("vantrell.log"));

  std::string out;
  EXPECT_NO_THROW(out = CaptureStdout([] {
                    LOG_INFO("triggers rotation");
                    // The writer tells of the failure; its lines come before the next record's.
                    logtest::Drain();
                    LOG_INFO("after the failure");
                  }));
  chmod(Logs().c_str(), 0700);

  const auto messages = Messages(out);
  ASSERT_EQ(messages.size(), 4u) << out;
  EXPECT_EQ(messages[0], "triggers rotation");
  EXPECT_NE(messages[1].find("vantrell.9 is not a log file of ours (a folder) and cannot be moved "
                             "aside"),
            std::string::npos)
      << messages[1];
  EXPECT_EQ(messages[2].rfind("Rotating the log file failed", 0), 0u) << messages[2];
  EXPECT_NE(Lines(out)[1].find("[ERROR]"), std::string::npos);
  EXPECT_NE(Lines(out)[2].find("[ERROR]"), std::string::npos);
  EXPECT_EQ(messages[3], "after the failure");
  // The file is left as it was and no further rotation is tried.
  EXPECT_EQ(ReadFile(Logs("vantrell.log")), before);
  EXPECT_FALSE(fs::exists(Logs("vantrell.1")));
  EXPECT_TRUE(Log::logFile.fail());
}

// A folder in the marker's place that cannot be moved aside either: a mount point (for root,
// whom permissions do not stop), or one in an application folder that became read-only. It
// stays as it is, with what it holds, and the end says so.
TEST_F(LogFilesTest, AFolderInTheMarkersPlaceThatCannotBeMovedAsideStaysAndIsReported) {
  EXPECT_EQ(CaptureStdout([] { Log::Shutdown(); }), "");  // never initialised
  Start();
  const fs::path marker = folder.path / "vantrell.pid";
  fs::remove(marker);
  fs::create_directories(marker);
  std::unique_ptr<TestProcess::ScopedMount> mount;
  if (geteuid() == 0) {
    mount = std::make_unique<TestProcess::ScopedMount>(marker, "size=64k");
    ASSERT_TRUE(mount->Mounted());
  }
  WriteFile(marker / "held", "theirs\n");
  if (geteuid() != 0) chmod(folder.path.c_str(), 0500);

  const std::string out = CaptureStdout([] { Log::Shutdown(); });
  chmod(folder.path.c_str(), 0700);

  EXPECT_NE(out.find("[ERROR]"), std::string::npos) << out;
  EXPECT_NE(out.find(marker.string() + " is not a running marker of ours (a folder) and cannot "
                                       "be moved aside"),
            std::string::npos)
      << out;
  EXPECT_EQ(ReadFile(marker / "held"), "theirs\n");
}

}  // namespace
