// Spools that must not cost waiting items or another program's data: a newer layout left as
// it was, a corrupt spool whose screenshot files are kept, a foreign database never written
// to, an older layout brought up to date in place, and names that are links.

#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "backend/Vantrell/Spool.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/core/SpoolSql.hpp"

namespace {

using coretest::Sql;

namespace fs = boost::filesystem;
using coretest::T;
using Vantrell::Spool;

// The two screenshot names that Fill writes and registers; the tests below check whether these
// files are kept, moved or left alone.
const char* const kShot1 = "2013-05-06T093007-0x0.jpg";
const char* const kShot2 = "2013-05-06T094007-0x0.jpg";

// Reads the whole file as raw bytes, so a test can compare a database before and after a Spool has
// opened it. A file that cannot be opened gives an empty string.
std::string Bytes(const fs::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents with exactly these bytes, creating the file if needed; binary mode
// keeps every byte unchanged.
void Write(const fs::path& file, const std::string& bytes) {
  std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << bytes;
}

// Stops the capture and keeps only the texts of ERROR records, so each test can count errors
// exactly, whatever else was logged.
std::vector<std::string> Errors(coretest::LogCapture& log) {
  std::vector<std::string> texts;
  for (const coretest::Record& record : log.Stop()) {
    if (record.severity == "ERROR") texts.push_back(record.text);
  }
  return texts;
}

// Returns the sorted names in folder that start with prefix; an empty prefix matches every name.
// Sorting puts a database name before its ".files" companion, since the first is a prefix of the
// second.
std::vector<std::string> Names(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A spool in `folder` holding one activity record and two screenshots with their files.
void Fill(const fs::path& folder) {
  // The spool is destroyed when Fill returns, so each test edits or damages the file only after
  // this spool has closed it.
  Spool spool(folder);
  Spool::ActivityRow activity;
  activity.project_id = 42;
  activity.start = T("2013-05-06 09:30:00");
  activity.reading.tracked = 600;
  activity.signin = "k";
  // An ASSERT in a void helper returns only from Fill, so a failed add leaves the calling test
  // running on a partly filled spool.
  ASSERT_GT(spool.AddActivity(activity), 0);
  for (const char* name : {kShot1, kShot2}) {
    // The file is written before its row is added, because AddScreen refuses a row whose file is
    // missing.
    Write(folder / name, std::string("shot ") + name);
    Spool::ScreenRow screen;
    screen.project_id = 42;
    screen.filename = name;
    screen.signin = "k";
    ASSERT_GT(spool.AddScreen(screen), 0);
  }
}

TEST(SpoolFaults, ANewerLayoutIsLeftUntouchedAndItsFilesKept) {
  coretest::TempFolder folder;
  Fill(folder.path);
  const fs::path file = folder.path / Spool::FileName;
  // A user_version of 9 marks a layout newer than the one this Spool writes. The bytes are taken
  // after this edit, so the final check compares against the edited file.
  Sql(file, "PRAGMA user_version = 9;");
  const std::string before = Bytes(file);

  coretest::LogCapture log;
  {
    Spool spool(folder.path);
    // Not durable: the spool leaves the newer file alone and keeps its rows in memory.
    EXPECT_FALSE(spool.IsDurable());
    // Nothing counts as an orphan here, because the spool cannot read the newer rows that still
    // reference both screenshot files.
    EXPECT_EQ(0u, spool.RemoveOrphanFiles());
    Spool::ActivityRow row;
    EXPECT_GT(spool.AddActivity(row), 0);  // the client runs on, in memory
  }
  const std::vector<std::string> errors = Errors(log);
  ASSERT_EQ(1u, errors.size());
  // Exactly one error is logged, and it names the cause.
  EXPECT_NE(std::string::npos, errors[0].find("newer version")) << errors[0];
  EXPECT_EQ(before, Bytes(file));
  // A newer layout is not treated as corruption, so no ".corrupt" copy appears.
  EXPECT_TRUE(Names(folder.path, std::string(Spool::FileName) + ".corrupt").empty());
  EXPECT_TRUE(fs::exists(folder.path / kShot1));
  EXPECT_TRUE(fs::exists(folder.path / kShot2));
}

TEST(SpoolFaults, ACorruptSpoolTakesItsScreenshotFilesAlongInsteadOfDeletingThem) {
  coretest::TempFolder folder;
  Fill(folder.path);
  const fs::path file = folder.path / Spool::FileName;
  // A fixed seed makes the garbage the same on every run, so a failure can be reproduced.
  std::mt19937 random(11);
  std::string garbage(8192, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  Write(file, garbage);
  // Any write-ahead log left beside the file is removed, so the next open sees only the garbage.
  // fs::remove on a missing path just returns false.
  fs::remove(folder.path / (std::string(Spool::FileName) + "-wal"));

  {
    Spool spool(folder.path);
    // Durable again: the corrupt file has been moved aside and a fresh spool is in its place.
    EXPECT_TRUE(spool.IsDurable());
    // Zero removed: the screenshot files left with the corrupt database instead of being taken for
    // leftovers of an empty spool.
    EXPECT_EQ(0u, spool.RemoveOrphanFiles());
  }
  const std::vector<std::string> aside = Names(folder.path, std::string(Spool::FileName) + ".corrupt-");
  // Sorted, the database name comes first and its ".files" folder second.
  ASSERT_EQ(2u, aside.size());  // the database and the folder of its files
  const fs::path kept = folder.path / aside[1];
  ASSERT_EQ(aside[0] + ".files", aside[1]);
  EXPECT_EQ(std::string("shot ") + kShot1, Bytes(kept / kShot1));
  EXPECT_EQ(std::string("shot ") + kShot2, Bytes(kept / kShot2));
  // The corrupt database is moved unchanged, byte for byte.
  EXPECT_EQ(garbage, Bytes(folder.path / aside[0]));
  // A second start finds a healthy spool and still leaves the kept files alone.
  Spool again(folder.path);
  // The count is not checked; the point is that the kept folder survives, since RemoveOrphanFiles
  // leaves directories alone.
  again.RemoveOrphanFiles();
  EXPECT_TRUE(fs::exists(kept / kShot1));
}

TEST(SpoolFaults, ADatabaseOfAnotherProgramIsMovedAsideNeverWrittenTo) {
  coretest::TempFolder folder;
  const fs::path file = folder.path / Spool::FileName;
  // A valid SQLite file that sets no user_version, so SQLite reports 0, and whose only table is
  // unlike the spool's.
  Sql(file, "CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('ada');");
  const std::string before = Bytes(file);

  coretest::LogCapture log;
  {
    Spool spool(folder.path);
    // Durable: once the foreign file is moved aside, a fresh spool takes its name.
    EXPECT_TRUE(spool.IsDurable());
    Spool::ActivityRow row;
    EXPECT_GT(spool.AddActivity(row), 0);
  }
  const std::vector<std::string> errors = Errors(log);
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("is not an upload spool")) << errors[0];
  // The suffix is ".foreign-", not ".corrupt-". The unchanged bytes of the moved copy show the
  // spool never wrote to it.
  const std::vector<std::string> aside = Names(folder.path, std::string(Spool::FileName) + ".foreign-");
  ASSERT_EQ(1u, aside.size());
  EXPECT_EQ(before, Bytes(folder.path / aside[0]));
}

TEST(SpoolFaults, AnOlderLayoutIsMigratedInPlaceWithItsRows) {
  coretest::TempFolder folder;
  const fs::path file = folder.path / Spool::FileName;
  // The screenshot file exists before the first open, so the migrated screen row references a real
  // file and it is not an orphan.
  Write(folder.path / kShot1, "old shot");
  // The first layout, as its client wrote it.
  Sql(file,
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE activity (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
      " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
      " overall INTEGER NOT NULL, account INTEGER NOT NULL);"
      "CREATE TABLE screen (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, time_slot INTEGER,"
      " recorded_at INTEGER, display INTEGER NOT NULL, width INTEGER NOT NULL,"
      " height INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL,"
      " filename TEXT NOT NULL, file_size INTEGER NOT NULL, account INTEGER NOT NULL);"
      "PRAGMA user_version = 1;"
      "INSERT INTO activity VALUES (1, 42, 1367832600, 600, 1, 2, 3, 7);"
      "INSERT INTO activity VALUES (2, 43, 1367833200, 60, 0, 0, 0, 0);"
      "INSERT INTO screen VALUES (5, 42, 1367832600, 1367832607, 0, 16, 8, 0, 0,"
      " '2013-05-06T093007-0x0.jpg', 8, 7);");

  coretest::LogCapture log;
  {
    Spool spool(folder.path);
    EXPECT_TRUE(spool.IsDurable());
    // Zero orphans: the migrated screen row still names kShot1.
    EXPECT_EQ(0u, spool.RemoveOrphanFiles());
    const auto activities = spool.LoadActivities();
    ASSERT_EQ(2u, activities.size());
    // The old account column carries over unchanged: the first row stored 7.
    EXPECT_EQ(7u, activities[0].account);
    EXPECT_EQ(600, activities[0].reading.tracked);
    // Layout 1 had no sign-in column, so migrated rows get an empty key.
    EXPECT_EQ("", activities[1].signin);
    // A row of the old layout that never got its account waits: no sign-in claims it.
    EXPECT_EQ(0u, spool.ResolveSignIn("", 9));
    // Selection by account 7 finds the old screen row, which stored account 7.
    const auto screens = spool.LoadScreens(7);
    ASSERT_EQ(1u, screens.size());
    EXPECT_EQ(kShot1, screens[0].filename);
  }
  // log.Raw() prints the whole capture on failure.
  EXPECT_TRUE(Errors(log).empty()) << log.Raw();
  EXPECT_TRUE(Names(folder.path, std::string(Spool::FileName) + ".corrupt").empty());
  EXPECT_TRUE(fs::exists(folder.path / kShot1));
  // A second open finds the same two rows, so the migration was written to the file and not only
  // kept in memory.
  Spool reopened(folder.path);
  EXPECT_EQ(2u, reopened.LoadActivities().size());
}

// Running records kept before they had a sign-in key, by either earlier layout: they are
// queued as activity rows with an empty key, which no sign-in resolves, and the running
// records written from then on keep theirs.
TEST(SpoolFaults, RunningRecordsWithoutASignInKeyAreQueuedWhenTheLayoutIsBroughtUpToDate) {
  // The activity and screen statements are left without their closing parenthesis, so a case can
  // append the sign-in column first.
  const std::string activity =
      "CREATE TABLE activity (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
      " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
      " overall INTEGER NOT NULL, account INTEGER NOT NULL";
  const std::string screen =
      "CREATE TABLE screen (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, time_slot INTEGER,"
      " recorded_at INTEGER, display INTEGER NOT NULL, width INTEGER NOT NULL,"
      " height INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL,"
      " filename TEXT NOT NULL, file_size INTEGER NOT NULL, account INTEGER NOT NULL";
  // The column that layout 2 adds to both tables.
  const std::string signin = ", signin TEXT NOT NULL DEFAULT ''";
  // Neither layout gives running records a sign-in column. Its two rows, ids 3 and 4, carry
  // accounts 7 and 0.
  const std::string running =
      "CREATE TABLE running (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
      " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
      " overall INTEGER NOT NULL, account INTEGER NOT NULL);"
      "INSERT INTO running VALUES (3, 42, 1367832600, 300, 1, 2, 3, 7);"
      "INSERT INTO running VALUES (4, 43, 1367833200, 30, 0, 0, 0, 0);";
  // Each case is one file on disk and the number of activity rows that the first open must yield.
  const struct {
    const char* name;
    std::string sql;
    size_t rows;  // activity rows after the open
  } cases[] = {
      {"layout 1 with running records",
       activity + ");" + screen + ");" + running + "PRAGMA user_version = 1;", 2},
      {"layout 2 with running records",
       activity + signin + ");" + screen + signin + ");" + running + "PRAGMA user_version = 2;", 2},
      {"layout 2 without them",
       activity + signin + ");" + screen + signin + ");" + "PRAGMA user_version = 2;", 0},
  };
  // Each case gets its own TempFolder, so no case sees another's files or log.
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to every failure inside the loop.
    SCOPED_TRACE(c.name);
    coretest::TempFolder folder;
    // WAL mode as the earlier clients set it, followed by the case's tables and version.
    Sql(folder.path / Spool::FileName, "PRAGMA journal_mode=WAL;" + c.sql);
    coretest::LogCapture log;
    {
      Spool spool(folder.path);
      ASSERT_TRUE(spool.IsDurable());
      const auto activities = spool.LoadActivities();
      // With running records, both become activity rows. Without them, the queue stays empty.
      ASSERT_EQ(c.rows, activities.size());
      if (c.rows == 2) {
        // The first queued row comes from running id 3: account 7, tracked 300.
        EXPECT_EQ(7u, activities[0].account);
        EXPECT_EQ(300, activities[0].reading.tracked);
        // Running id 4 had account 0 and gets an empty key, so ResolveSignIn("", 9) claims
        // nothing.
        EXPECT_EQ(0u, activities[1].account);
        EXPECT_EQ("", activities[1].signin);
        EXPECT_EQ(0u, spool.ResolveSignIn("", 9));
      }
      // The running table is empty after the upgrade: its records were moved into the queue, not
      // copied.
      EXPECT_TRUE(spool.LoadRunning().empty());
      Spool::ActivityRow row;
      row.project_id = 42;
      row.reading.tracked = 60;
      row.signin = "key-a";
      // A running record with key "key-a" is saved. The spool then closes without clearing it, as
      // a crash would.
      ASSERT_TRUE(spool.SaveRunning(row));
    }  // left over, as after a crash
    EXPECT_TRUE(Errors(log).empty()) << log.Raw();
    EXPECT_TRUE(Names(folder.path, std::string(Spool::FileName) + ".corrupt").empty());
    Spool reopened(folder.path);
    const auto activities = reopened.LoadActivities();
    // On reopen, the leftover running record joins the queue as one more activity row and keeps
    // its key.
    ASSERT_EQ(c.rows + 1, activities.size());
    EXPECT_EQ("key-a", activities.back().signin);
    // Resolving "key-a" fills exactly that one row, so the key survived the move from running
    // record to queued row.
    EXPECT_EQ(1u, reopened.ResolveSignIn("key-a", 9));
  }
}

TEST(SpoolFaults, ASpoolNameThatIsALinkIsNotOpenedThroughIt) {
  coretest::TempFolder folder;
  const fs::path other = folder.path / "other.db";
  // Another program's database, set to user_version 1, reached only through a link under the
  // spool's name.
  Sql(other, "CREATE TABLE contacts (name TEXT); PRAGMA user_version = 1;");
  const std::string before = Bytes(other);
  const fs::path app = folder.path / "app";
  fs::create_directories(app);
  // The spool's file name in app is a symbolic link to other.db.
  fs::create_symlink(other, app / Spool::FileName);

  coretest::LogCapture log;
  {
    Spool spool(app);
    // Not durable: the spool neither opens the target nor moves the link aside, and runs in
    // memory.
    EXPECT_FALSE(spool.IsDurable());
    Spool::ActivityRow row;
    EXPECT_GT(spool.AddActivity(row), 0);
  }
  const std::vector<std::string> errors = Errors(log);
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("symbolic link")) << errors[0];
  // The link target is unchanged, and the link itself is still there.
  EXPECT_EQ(before, Bytes(other));
  EXPECT_TRUE(fs::is_symlink(app / Spool::FileName));
}

TEST(SpoolFaults, AScreenshotNameThatIsALinkGetsNoRowAndIsNotRead) {
  coretest::TempFolder folder;
  Write(folder.path / "secret.txt", "not a screenshot");
  // kShot1 is a link to a text file, so the name looks like a screenshot but the content is not
  // one.
  fs::create_symlink(folder.path / "secret.txt", folder.path / kShot1);
  Spool spool(folder.path);
  Spool::ScreenRow row;
  row.filename = kShot1;
  coretest::LogCapture log;
  // The row is refused with id 0 and exactly one error.
  EXPECT_EQ(0, spool.AddScreen(row));
  EXPECT_EQ(1u, Errors(log).size());

  // OpenScreenFile fills stream and size through these out parameters.
  std::unique_ptr<std::istream> stream;
  int64_t size = -1;
  EXPECT_FALSE(spool.OpenScreenFile(kShot1, stream, size));
  // On refusal the stream stays null, so no read can go through the link.
  EXPECT_FALSE(stream);
  Write(folder.path / kShot2, "jpeg");
  // A plain file opens. size comes back as its 4 bytes and the stream yields exactly those bytes.
  ASSERT_TRUE(spool.OpenScreenFile(kShot2, stream, size));
  EXPECT_EQ(4, size);
  EXPECT_EQ("jpeg", std::string(std::istreambuf_iterator<char>(*stream), {}));
}

}  // namespace
