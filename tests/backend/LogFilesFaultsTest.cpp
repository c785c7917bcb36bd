// Log files that someone else put in the way or took away: a named pipe or a link where the log
// or the running marker belongs, links, folders and pipes under the names of backups and of the
// log folder itself, a log deleted or replaced during the run, and files and folders that a
// loose umask would leave readable by everybody.
#include "tests/backend/LogTestSupport.hpp"  // first: it includes <regex>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <vector>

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

// One record, through to the file: the tests below look at the file after each.
void Write(const std::string& text) {
  Log::Log(logtest::Record(Log::Info, "t.cpp", 1, text));
  logtest::Drain();
}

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
  EXPECT_NE(result.output.find("is not a running marker of ours (a named pipe); moved aside"),
            std::string::npos)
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

// The entries of `folder` whose names start with `prefix`.
std::vector<fs::path> NamesStartingWith(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

// Where a file of ours belongs, something that is not ours, at the start: the start goes on,
// the entry is moved aside as it is (a link still names what it named, a folder keeps what it
// holds) with an Error record in the log file, and records reach the file.
TEST_F(LogFilesFaultsTest, WhatIsNotOursUnderTheNameOfALogFileOrFolderIsMovedAsideAtTheStart) {
  struct Case {
    const char* name;
    const char* entry;  // relative to the application folder
    std::function<void(const fs::path& entry, const fs::path& elsewhere)> make;
    bool unclean;  // the last run left the running marker
    bool fullLog;  // the log is over the size limit, so the start rotates it
    const char* what;
  };
  const auto danglingLink = [](const fs::path& entry, const fs::path& elsewhere) {
    fs::create_symlink(elsewhere / "gone", entry);
  };
  const auto folderWithAFile = [](const fs::path& entry, const fs::path&) {
    fs::create_directories(entry);
    WriteFile(entry / "theirs", "theirs\n");
  };
  const auto pipe = [](const fs::path& entry, const fs::path&) {
    ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
  };
  const auto linkToAFolder = [](const fs::path& entry, const fs::path& elsewhere) {
    fs::create_symlink(elsewhere, entry);
  };
  const auto plainFile = [](const fs::path& entry, const fs::path&) {
    WriteFile(entry, "theirs\n");
  };
  const Case cases[] = {
      {"a dangling link error.log after an unclean end", "logs/error.log", danglingLink, true,
       false, "a log file"},
      {"a folder error.9 when the copies shift", "logs/error.9", folderWithAFile, true, false,
       "a log file"},
      {"a folder vantrell.9 when the log rotates", "logs/vantrell.9", folderWithAFile, false,
       true, "a log file"},
      {"a pipe where a backup belongs", "logs/vantrell.3", pipe, false, true, "a log file"},
      {"a pipe error.log after an unclean end", "logs/error.log", pipe, true, false,
       "a log file"},
      {"a link to a backup", "logs/vantrell.5", linkToAFolder, false, false, "a log file"},
      {"a log folder that is a link", "logs", linkToAFolder, false, false, "a log folder"},
      {"a log folder that is a file", "logs", plainFile, false, false, "a log folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logtest::TempFolder app;
    const logtest::TempFolder elsewhere;
    WriteFile(elsewhere.path / "theirs", "theirs\n");
    const fs::path entry = app.path / c.entry;
    if (std::string(c.entry) != "logs") {
      fs::create_directories(app.path / "logs");
      WriteFile(app.path / "logs" / "vantrell.log",
                c.fullLog ? std::string(Log::MaxLogFileSize + 1, 'x') : "the last run\n");
      if (entry.filename() != "error.log") {
        WriteFile(app.path / "logs" / "error.log", "an older unclean run\n");
      }
    }
    c.make(entry, elsewhere.path);
    const fs::file_type type = fs::symlink_status(entry).type();
    const fs::path target = type == fs::symlink_file ? fs::read_symlink(entry) : fs::path();
    if (c.unclean) WriteFile(app.path / "vantrell.pid", "PID");

    TestProcess::Options options;
    options.timeout = std::chrono::seconds(20);
    const TestProcess::Result result = TestProcess::Run(
        [&app](int) {
          Log::Initialize(app.path);
          Write("after the start");
          Log::Shutdown();
          return 0;
        },
        options);
    EXPECT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.code, 0) << result.output;

    // The table goes on after a failed case, so every case shows.
    const std::vector<fs::path> aside =
        NamesStartingWith(entry.parent_path(), entry.filename().string() + ".not-ours-");
    EXPECT_EQ(aside.size(), 1u) << result.output;
    if (aside.size() != 1) continue;
    EXPECT_EQ(fs::symlink_status(aside.front()).type(), type);
    if (type == fs::symlink_file) {
      EXPECT_EQ(fs::read_symlink(aside.front()), target);
      EXPECT_EQ(ReadFile(elsewhere.path / "theirs"), "theirs\n");
      EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path), fs::directory_iterator()), 1)
          << "something of ours was written through the link";
    }
    if (type == fs::directory_file) {
      EXPECT_EQ(ReadFile(aside.front() / "theirs"), "theirs\n");
    }

    const std::string log = ReadFile(app.path / "logs" / "vantrell.log");
    EXPECT_NE(log.find("after the start"), std::string::npos) << result.output;
    const std::string note = entry.string() + " is not " + c.what + " of ours";
    const std::size_t at = log.find(note);
    EXPECT_NE(at, std::string::npos) << result.output;
    if (at != std::string::npos) {
      const std::size_t lineStart = log.rfind('\n', at) + 1;  // npos + 1 is the file's start
      EXPECT_NE(log.substr(lineStart, at - lineStart).find("[ERROR]"), std::string::npos);
    }
    if (c.unclean && std::string(c.entry) != "logs") {
      EXPECT_EQ(ReadFile(app.path / "logs" / "error.log"), "the last run\n");
    }
    if (c.fullLog) {
      EXPECT_EQ(fs::file_size(app.path / "logs" / "vantrell.1"), Log::MaxLogFileSize + 1);
    }
  }
}

// What is not a regular file under the running marker's name, found at the start or put there
// during the run: it says nothing of the last run, so no unclean end is reported and no copy
// of the log is kept; it is moved aside as it is (never removed, never followed), with an
// Error record, and the start makes a marker of its own, which a clean end removes.
TEST_F(LogFilesFaultsTest, WhatIsNotARegularFileUnderTheRunningMarkersNameIsMovedAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& marker, const fs::path& elsewhere)> make;
    const char* kind;
  };
  const Case kinds[] = {
      {"an empty folder", [](const fs::path& m, const fs::path&) { fs::create_directory(m); },
       "a folder"},
      {"a folder with a file in it",
       [](const fs::path& m, const fs::path&) {
         fs::create_directory(m);
         WriteFile(m / "theirs", "theirs\n");
       },
       "a folder"},
      {"a link to a file",
       [](const fs::path& m, const fs::path& e) { fs::create_symlink(e / "theirs", m); },
       "a symbolic link"},
      {"a link to a folder", [](const fs::path& m, const fs::path& e) { fs::create_symlink(e, m); },
       "a symbolic link"},
      {"a link to nowhere",
       [](const fs::path& m, const fs::path& e) { fs::create_symlink(e / "gone", m); },
       "a symbolic link"},
  };
  for (const bool atQuit : {false, true}) {
    for (const Case& c : kinds) {
      SCOPED_TRACE(std::string(c.name) +
                   (atQuit ? ", put there during the run" : ", at the start"));
      const logtest::TempFolder app;
      const logtest::TempFolder elsewhere;
      WriteFile(elsewhere.path / "theirs", "theirs\n");
      fs::create_directories(app.path / "logs");
      WriteFile(app.path / "logs" / "vantrell.log", "the last run\n");
      const fs::path marker = app.path / "vantrell.pid";
      if (!atQuit) c.make(marker, elsewhere.path);

      TestProcess::Options options;
      options.timeout = std::chrono::seconds(20);
      const TestProcess::Result result = TestProcess::Run(
          [&](int) {
            Log::Initialize(app.path);
            // The start's own marker, a regular file that holds what one start writes.
            const bool fresh = fs::symlink_status(marker).type() == fs::regular_file &&
                               ReadFile(marker) == "PID";
            if (atQuit) {
              fs::remove(marker);
              c.make(marker, elsewhere.path);
            }
            Write("after the start");
            Log::Shutdown();
            return fresh ? 0 : 3;
          },
          options);
      EXPECT_FALSE(result.timedOut) << result.output;
      EXPECT_EQ(result.code, 0) << "no marker of the client's own was made\n" << result.output;
      EXPECT_EQ(result.output.find("Last shutdown was not clean"), std::string::npos)
          << result.output;
      EXPECT_FALSE(fs::exists(app.path / "logs" / "error.log"));

      const std::vector<fs::path> aside = NamesStartingWith(app.path, "vantrell.pid.not-ours-");
      EXPECT_EQ(aside.size(), 1u) << result.output;
      EXPECT_FALSE(fs::exists(fs::symlink_status(marker))) << "the clean end left a marker";
      // Nothing of theirs was written through, removed or added to.
      EXPECT_EQ(ReadFile(elsewhere.path / "theirs"), "theirs\n");
      EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path), fs::directory_iterator()), 1);
      if (aside.size() == 1) {
        const fs::file_status status = fs::symlink_status(aside.front());
        EXPECT_EQ(std::string(c.kind) == "a folder", status.type() == fs::directory_file);
        EXPECT_EQ(std::string(c.kind) == "a symbolic link", status.type() == fs::symlink_file);
        if (std::string(c.name) == "a folder with a file in it") {
          EXPECT_EQ(ReadFile(aside.front() / "theirs"), "theirs\n");
        }
      }

      const std::string note = marker.string() + " is not a running marker of ours (" + c.kind +
                               "); moved aside to ";
      const std::string log = ReadFile(app.path / "logs" / "vantrell.log");
      const std::size_t at = log.find(note);
      EXPECT_NE(at, std::string::npos) << result.output;
      if (at != std::string::npos) {
        const std::size_t lineStart = log.rfind('\n', at) + 1;
        EXPECT_NE(log.substr(lineStart, at - lineStart).find("[ERROR]"), std::string::npos);
      }
      EXPECT_EQ(result.output.find("Cannot remove the running marker"), std::string::npos);
      EXPECT_EQ(result.output.find("Cannot write the running marker"), std::string::npos);
    }
  }
}

// The same during the run: a folder under the oldest backup's name does not silence the file
// when the log rotates.
TEST_F(LogFilesFaultsTest, WhatIsNotOursInTheWayOfARotationDuringTheRunIsMovedAside) {
  logtest::CaptureStdout([&] { Log::Initialize(folder.path); });
  fs::create_directories(logs / "vantrell.9");
  WriteFile(logs / "vantrell.9" / "theirs", "theirs\n");
  Log::logFile << std::string(Log::MaxLogFileSize, 'x') << '\n' << std::flush;

  const std::string out = logtest::CaptureStdout([&] {
    Write("triggers rotation");
    Write("after the rotation");
  });
  const std::string log = ReadFile(logs / "vantrell.log");
  EXPECT_NE(log.find((logs / "vantrell.9").string() + " is not a log file of ours (a folder); "
                     "moved aside to"),
            std::string::npos)
      << out;
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find("triggers rotation"), std::string::npos) << out;
  EXPECT_NE(log.find("after the rotation"), std::string::npos) << out;
  EXPECT_EQ(out.find("Rotating the log file failed"), std::string::npos) << out;
  const std::vector<fs::path> aside = NamesStartingWith(logs, "vantrell.9.not-ours-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside.front() / "theirs"), "theirs\n");
  EXPECT_TRUE(fs::is_regular_file(logs / "vantrell.1"));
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

// The steady clock of the log's tries in the child processes below, moved by hand.
std::atomic<long> steadySeconds{0};
std::chrono::steady_clock::time_point SteadyNow() {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(steadySeconds.load()));
}

// Writes to the log file that fail for lack of room, then room again: the file is tried again
// at most once a minute, a try that still finds no room changes nothing, and the first that
// works writes one record with the count of records that reached standard output only, behind
// the last whole record: the record that did not fit is not left cut off in the file. Two ways to fill: a small tmpfs
// (root only) and a file-size limit (anyone).
TEST_F(LogFilesFaultsTest, AFileThatCouldNotBeWrittenIsTriedAgainOnceAMinuteAndTellsTheGap) {
  struct Case {
    const char* name;
    bool tmpfs;  // else a file-size limit
    const char* reason;
  };
  const Case cases[] = {{"a full disk", true, "No space left on device"},
                        {"a file-size limit", false, "File too large"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logtest::TempFolder app;
    std::unique_ptr<TestProcess::ScopedMount> disk;
    if (c.tmpfs) {
      disk = std::make_unique<TestProcess::ScopedMount>(app.path, "size=64k,mode=0700");
      if (!disk->Mounted()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": a tmpfs cannot be mounted here\n";
        continue;
      }
    }
    const fs::path filler = app.path / "filler";
    const TestProcess::Result result = TestProcess::Run([&](int) {
      Log::SetSteadyClock(&SteadyNow);
      Log::Initialize(app.path);
      if (c.tmpfs) {
        std::ofstream fill(filler.string(), std::ios::binary);
        const std::string chunk(512, 'f');
        for (int i = 0; i < 1000 && fill; ++i) fill.write(chunk.data(), chunk.size()).flush();
      } else {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = fs::file_size(app.path / "logs" / "vantrell.log") + 1000;
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      int before = 0;
      while (!Log::logFile.fail() && before < 1000) Write("before " + std::to_string(++before));
      if (!Log::logFile.fail()) return 3;  // the file never refused a record
      Write("while full 1");  // failed at second 0: the next try at 60
      steadySeconds = 30;
      Write("while full 2");
      steadySeconds = 60;
      Write("tried while still full");  // the next try at 120
      if (c.tmpfs) {
        fs::remove(filler);
      } else {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      steadySeconds = 119;
      Write("room again, within the minute");
      steadySeconds = 120;
      Write("after the try");
      Write("next");
      return 0;
    });
    ASSERT_EQ(result.code, 0) << result.output;

    // The failing record, three while full, one within the minute.
    const std::string gap =
        "The log file can be written again; 5 records went to standard output only while it "
        "could not be";
    const std::string log = ReadFile(app.path / "logs" / "vantrell.log");
    const std::vector<std::string> lines = logtest::Lines(log);
    std::size_t at = 0;
    while (at < lines.size() && lines[at].find(gap) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    // Once: the try that found no room left nothing behind for a later one to write.
    EXPECT_EQ(log.find("The log file can be written again"), log.find(gap)) << log;
    static const std::regex errorRecordStart(
        R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? \[ERROR\] .*)");
    EXPECT_TRUE(std::regex_match(lines[at].substr(0, 40), errorRecordStart))
        << "not an Error record on a line of its own: " << lines[at];
    ASSERT_EQ(lines.size(), at + 3) << log;
    EXPECT_NE(lines[at + 1].find("t.cpp:1   after the try"), std::string::npos) << lines[at + 1];
    EXPECT_NE(lines[at + 2].find("t.cpp:1   next"), std::string::npos) << lines[at + 2];
    // The record whose write failed is not in the file, not even in part: the line before the
    // gap's record is the whole record before it.
    std::string failed;
    for (const std::string& line : logtest::Lines(result.output)) {
      const std::size_t b = line.find("t.cpp:1   before ");
      if (b != std::string::npos) failed = line.substr(b);
    }
    ASSERT_FALSE(failed.empty()) << result.output;
    const int failedNumber = std::stoi(failed.substr(failed.rfind(' ') + 1));
    ASSERT_GT(failedNumber, 1) << "the file never took a record";
    const std::string wholeBefore = "t.cpp:1   before " + std::to_string(failedNumber - 1);
    ASSERT_GT(at, 0u);
    EXPECT_TRUE(lines[at - 1].size() >= wholeBefore.size() &&
                lines[at - 1].compare(lines[at - 1].size() - wholeBefore.size(),
                                      wholeBefore.size(), wholeBefore) == 0)
        << "not the whole record before the failed one: " << lines[at - 1];
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(failed), std::string::npos) << "the failed record reached the file";
    }
    for (const char* text : {"while full", "tried while still full", "within the minute"}) {
      EXPECT_EQ(log.find(text), std::string::npos) << text << " reached the file";
      EXPECT_NE(result.output.find(text), std::string::npos) << text;
    }
    // One report of the failure, none for the try that still found no room.
    const std::string failure = std::string("Writing the log file failed: ") + c.reason;
    const std::size_t reported = result.output.find(failure);
    EXPECT_NE(reported, std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Writing the log file failed", reported + 1), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(gap), std::string::npos);
  }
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
