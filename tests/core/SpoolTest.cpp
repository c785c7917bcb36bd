// The upload spool on real files: exact round trips across a reopen, accounts, leftover
// screenshot files, corrupt and unusable spools, the screenshot cap, rows that cannot be read
// back, concurrent callers, and a writer killed in the middle of its inserts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/Vantrell/Spool.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/core/SpoolSql.hpp"

namespace {

using coretest::Sql;

namespace fs = boost::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using coretest::T;
using Vantrell::Spool;

// Builds an activity row. The default account 0 marks a row not yet resolved, and the default
// sign-in "k" is the key the tests resolve.
Spool::ActivityRow Activity(uint32_t project, const ptime& start, unsigned short tracked,
                            unsigned short mouse, unsigned short keyboard, unsigned short overall,
                            uint32_t account = 0, const std::string& signin = "k") {
  Spool::ActivityRow row;
  row.project_id = project;
  row.start = start;
  row.reading.tracked = tracked;
  row.reading.mouse = mouse;
  row.reading.keyboard = keyboard;
  row.reading.overall = overall;
  row.account = account;
  row.signin = signin;
  return row;
}

// Fills the file with size copies of one byte; a size of 0 leaves an empty file.
void WriteBytes(const fs::path& path, size_t size) {
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out << std::string(size, '\xd8');
}

// A screenshot row whose file of `size` bytes is written into `folder`.
Spool::ScreenRow Screen(const fs::path& folder, const std::string& name, size_t size,
                        uint32_t project = 42, uint32_t account = 0,
                        const std::string& signin = "k") {
  // The file is written first because AddScreen refuses a row whose file is missing. file_size, x
  // and y are left at their defaults, and AddScreen sets file_size from the file's length.
  WriteBytes(folder / name, size);
  Spool::ScreenRow row;
  row.project_id = project;
  row.time_slot = T("2013-05-06 09:30:00");
  row.recorded_at = T("2013-05-06 09:30:07");
  row.screen.display = 1;
  row.screen.width = 1280;
  row.screen.height = 1024;
  row.filename = name;
  row.account = account;
  row.signin = signin;
  return row;
}

// Compares every field, id included, so a failure names the field that did not round trip.
void ExpectSame(const Spool::ActivityRow& expected, const Spool::ActivityRow& actual) {
  EXPECT_EQ(expected.id, actual.id);
  EXPECT_EQ(expected.project_id, actual.project_id);
  EXPECT_EQ(expected.start, actual.start);
  EXPECT_EQ(expected.reading.tracked, actual.reading.tracked);
  EXPECT_EQ(expected.reading.mouse, actual.reading.mouse);
  EXPECT_EQ(expected.reading.keyboard, actual.reading.keyboard);
  EXPECT_EQ(expected.reading.overall, actual.reading.overall);
  EXPECT_EQ(expected.account, actual.account);
  EXPECT_EQ(expected.signin, actual.signin);
}

// Same as for activity rows, covering each screen geometry field and the file size.
void ExpectSame(const Spool::ScreenRow& expected, const Spool::ScreenRow& actual) {
  EXPECT_EQ(expected.id, actual.id);
  EXPECT_EQ(expected.project_id, actual.project_id);
  EXPECT_EQ(expected.time_slot, actual.time_slot);
  EXPECT_EQ(expected.recorded_at, actual.recorded_at);
  EXPECT_EQ(expected.screen.display, actual.screen.display);
  EXPECT_EQ(expected.screen.width, actual.screen.width);
  EXPECT_EQ(expected.screen.height, actual.screen.height);
  EXPECT_EQ(expected.screen.x, actual.screen.x);
  EXPECT_EQ(expected.screen.y, actual.screen.y);
  EXPECT_EQ(expected.filename, actual.filename);
  EXPECT_EQ(expected.file_size, actual.file_size);
  EXPECT_EQ(expected.account, actual.account);
  EXPECT_EQ(expected.signin, actual.signin);
}

// Collects ids in the order of the rows, so tests can compare both membership and load order.
template <typename Row>
std::vector<int64_t> Ids(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  for (const Row& row : rows) ids.push_back(row.id);
  return ids;
}

// Stops the capture and keeps the ERROR texts that start with prefix; an empty prefix keeps every
// error.
std::vector<std::string> Errors(coretest::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> texts;
  for (const coretest::Record& record : log.Stop()) {
    if (record.severity == "ERROR" && record.text.compare(0, prefix.size(), prefix) == 0) {
      texts.push_back(record.text);
    }
  }
  return texts;
}

// Sorted, so two snapshots of a folder compare equal whatever order the directory lists them in.
std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Spool, BothKindsRoundTripExactlyInOrderAcrossAReopen) {
  coretest::TempFolder folder;
  // The rows cover the extremes: the largest 32-bit project and account, the largest unsigned
  // short readings, and a start just before the epoch.
  std::vector<Spool::ActivityRow> activities = {
      Activity(42, T("2013-05-06 09:30:07"), 600, 120, 300, 360),
      Activity(0xFFFFFFFFu, T("2013-05-06 09:40:00"), 65535, 65535, 65535, 65535, 0xFFFFFFFFu),
      Activity(7, T("1969-12-31 23:59:59"), 0, 0, 0, 0, 3),
  };
  // File sizes 1234, 0 and 77; their sum, 1311, is what ScreenBytes must report.
  std::vector<Spool::ScreenRow> screens = {
      Screen(folder.path, "2013-05-06T093007-0x0.jpg", 1234),
      Screen(folder.path, "2013-05-06T093007--960x0.jpg", 0, 43, 9),
      Screen(folder.path, "2013-05-06T093007-1280x-512-1.jpg", 77, 0xFFFFFFFFu, 0xFFFFFFFFu),
  };
  // Every screen field is set to an extreme, negative and positive, to check that none is narrowed
  // on the way to the file.
  screens[1].screen = {65535, 65535, 65535, -32768, 32767};
  screens[2].time_slot = T("2099-12-31 23:50:00");
  {
    Spool spool(folder.path);
    ASSERT_TRUE(spool.IsDurable());
    int64_t last = 0;
    // Interleaved, as the tracking and capture threads add them.
    for (size_t i = 0; i < 3; ++i) {
      const int64_t a = spool.AddActivity(activities[i]);
      const int64_t s = spool.AddScreen(screens[i]);
      EXPECT_GT(a, last);
      EXPECT_GT(s, 0);
      // Each add also writes the new id into the row passed in, so later removals can use it.
      EXPECT_EQ(a, activities[i].id);
      EXPECT_EQ(s, screens[i].id);
      last = a;
    }
    // file_size comes from the file on disk, not from the row.
    EXPECT_EQ(1234, screens[0].file_size);
    EXPECT_EQ(0, screens[1].file_size);
    // 1234 + 0 + 77 = 1311.
    EXPECT_EQ(1311u, spool.ScreenBytes());
  }
  {
    Spool spool(folder.path);
    const std::vector<Spool::ActivityRow> a = spool.LoadActivities();
    const std::vector<Spool::ScreenRow> s = spool.LoadScreens();
    ASSERT_EQ(3u, a.size());
    ASSERT_EQ(3u, s.size());
    for (size_t i = 0; i < 3; ++i) {
      ExpectSame(activities[i], a[i]);
      ExpectSame(screens[i], s[i]);
    }
    EXPECT_EQ(1311u, spool.ScreenBytes());
    // Each Remove returns true only for a row that was present. A second removal of the same id,
    // or an id never used, gives false.
    EXPECT_TRUE(spool.RemoveActivity(activities[0].id));
    EXPECT_TRUE(spool.RemoveScreen(screens[1].id));
    EXPECT_FALSE(spool.RemoveScreen(screens[1].id));
    EXPECT_FALSE(spool.RemoveActivity(999));
  }
  Spool spool(folder.path);
  EXPECT_EQ((std::vector<int64_t>{activities[1].id, activities[2].id}), Ids(spool.LoadActivities()));
  EXPECT_EQ((std::vector<int64_t>{screens[0].id, screens[2].id}), Ids(spool.LoadScreens()));
  // Removing the 0-byte screenshot leaves the total at 1311.
  EXPECT_EQ(1311u, spool.ScreenBytes());  // the removed one was empty
  // A new item goes behind the ones loaded, whatever was removed before it.
  Spool::ActivityRow later = Activity(1, T("2013-05-07 08:00:00"), 1, 1, 1, 1);
  // A new id lands above the highest id still queued, so load order stays insertion order.
  EXPECT_GT(spool.AddActivity(later), activities[2].id);
}

TEST(Spool, ResolvingASignInFillsOnlyItsUnknownRowsAndSelectionIsPerAccount) {
  coretest::TempFolder folder;
  // a[0] and a[2] carry key "k" at account 0, a[1] is already at 7, a[3] has key "other" and a[4]
  // an empty key.
  std::vector<Spool::ActivityRow> a = {
      Activity(1, T("2013-05-06 09:00:00"), 1, 0, 0, 0, 0),
      Activity(2, T("2013-05-06 09:10:00"), 2, 0, 0, 0, 7),
      Activity(3, T("2013-05-06 09:20:00"), 3, 0, 0, 0, 0),
      Activity(4, T("2013-05-06 09:30:00"), 4, 0, 0, 0, 0, "other"),
      Activity(5, T("2013-05-06 09:40:00"), 5, 0, 0, 0, 0, ""),
  };
  // s[0] is already at account 7, while s[1] has key "k" at account 0.
  std::vector<Spool::ScreenRow> s = {
      Screen(folder.path, "2013-05-06T090000-0x0.jpg", 10, 1, 7),
      Screen(folder.path, "2013-05-06T091000-0x0.jpg", 10, 2, 0),
  };
  {
    Spool spool(folder.path);
    for (auto& row : a) ASSERT_GT(spool.AddActivity(row), 0);
    for (auto& row : s) ASSERT_GT(spool.AddScreen(row), 0);
    // Resolving to account 0 fills nothing, since 0 is what marks a row as unresolved.
    EXPECT_EQ(0u, spool.ResolveSignIn("k", 0));
    EXPECT_EQ(0u, spool.ResolveSignIn("", 11));  // a row without a sign-in waits for good
    // Three rows are filled, a[0], a[2] and s[1]. Rows already at 7 keep it, and other keys are
    // skipped.
    EXPECT_EQ(3u, spool.ResolveSignIn("k", 9));
    EXPECT_EQ(0u, spool.ResolveSignIn("k", 11));  // nothing of it is left at 0
  }
  Spool spool(folder.path);
  // Selecting by account returns only that account's rows, in id order.
  EXPECT_EQ((std::vector<int64_t>{a[0].id, a[2].id}), Ids(spool.LoadActivities(9)));
  EXPECT_EQ((std::vector<int64_t>{a[1].id}), Ids(spool.LoadActivities(7)));
  EXPECT_EQ((std::vector<int64_t>{s[1].id}), Ids(spool.LoadScreens(9)));
  EXPECT_EQ((std::vector<int64_t>{s[0].id}), Ids(spool.LoadScreens(7)));
  // Rows still at 0 remain selectable by 0, in id order. The first of them is a[3], which keeps
  // its "other" key.
  EXPECT_EQ((std::vector<int64_t>{a[3].id, a[4].id}), Ids(spool.LoadActivities(0)));
  EXPECT_TRUE(spool.LoadScreens(11).empty());
  // With no account given, every row loads.
  EXPECT_EQ(5u, spool.LoadActivities().size());
  EXPECT_EQ("other", spool.LoadActivities(0)[0].signin);
}

TEST(Spool, LeftoverScreenshotFilesAreRemovedAndEverythingElseIsKept) {
  coretest::TempFolder folder;
  // Files with rows, written through Screen so each has a referencing row.
  const std::vector<std::string> referenced = {"2013-05-06T093007-0x0.jpg",
                                               "2013-05-06T093007-0x0-1.jpg"};
  // Names of the screenshot pattern that no row references; only these may be deleted.
  const std::vector<std::string> orphans = {
      "2013-05-06T093007--960x0.jpg", "2013-05-06T093007-1280x-512.jpg",
      "2013-05-06T093007-1280x-512-12.jpg", "1999-01-01T000000--1x-1-3.jpg"};
  // Near misses: each differs from the pattern in one detail, so RemoveOrphanFiles must keep them.
  const std::vector<std::string> foreign = {
      "notes.jpg", "2013-05-06T093007-0x0.jpeg", "2013-05-06T093007-0x0.jpg.part",
      "2013-05-06T09300-0x0.jpg", "2013-05-06T093007-0y0.jpg", "2013-05-06T093007-0x.jpg",
      "2013-05-06T093007-0x0-.jpg", "2013-5-06T093007-0x0.jpg", "x2013-05-06T093007-0x0.jpg"};
  {
    Spool spool(folder.path);
    for (const std::string& name : referenced) {
      Spool::ScreenRow row = Screen(folder.path, name, 5);
      ASSERT_GT(spool.AddScreen(row), 0);
    }
  }
  // The orphans and near misses are written after the spool closed, so the next open meets them as
  // files without rows.
  for (const auto* names : {&orphans, &foreign}) {
    for (const std::string& name : *names) WriteBytes(folder.path / name, 3);
  }
  // A directory and a symbolic link with matching names must survive, since only regular files are
  // removed.
  fs::create_directory(folder.path / "2013-05-06T093007-5x5.jpg");  // not a file
  fs::create_symlink(folder.path / "notes.jpg", folder.path / "2013-05-06T093007-6x6.jpg");

  coretest::LogCapture log;
  Spool spool(folder.path);
  // The return value counts exactly the orphans removed.
  EXPECT_EQ(orphans.size(), spool.RemoveOrphanFiles());
  log.Stop();
  for (const std::string& name : orphans) EXPECT_FALSE(fs::exists(folder.path / name)) << name;
  for (const auto* names : {&referenced, &foreign}) {
    for (const std::string& name : *names) EXPECT_TRUE(fs::exists(folder.path / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(folder.path / "2013-05-06T093007-5x5.jpg"));
  EXPECT_TRUE(fs::is_symlink(folder.path / "2013-05-06T093007-6x6.jpg"));
  // One log line per removed file.
  EXPECT_EQ(orphans.size(), log.Count("Upload spool: removed leftover screenshot file "));
  // A second pass finds nothing left to remove.
  EXPECT_EQ(0u, spool.RemoveOrphanFiles());
}

// One way of damaging a spool file: a name for the test and the function that applies it.
struct Damage {
  const char* name;
  std::function<void(const fs::path& file)> apply;
};

class CorruptSpool : public testing::TestWithParam<Damage> {};

TEST_P(CorruptSpool, IsMovedAsideWithAnErrorAndAFreshOneWorks) {
  coretest::TempFolder folder;
  // The first open creates an empty spool file for the damage to work on.
  const fs::path file = folder.path / Spool::FileName;
  { Spool spool(folder.path); }
  // Enough rows for a dozen pages.
  Sql(file,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
      " INSERT INTO activity (project_id, start, tracked, mouse, keyboard, overall, account)"
      " SELECT i, 1368000000 + i, 1, 1, 1, 1, 0 FROM n;");
  // The bytes are read after the damage, so the moved-aside copy can be compared with exactly what
  // the spool found.
  GetParam().apply(file);
  const std::string damaged = [&] {
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  coretest::LogCapture log;
  {
    Spool spool(folder.path);
    EXPECT_TRUE(spool.IsDurable());
    // The fresh spool starts empty: none of the 2000 damaged rows is salvaged.
    EXPECT_TRUE(spool.LoadActivities().empty());
    Spool::ActivityRow row = Activity(1, T("2013-05-07 08:00:00"), 5, 4, 3, 2);
    EXPECT_GT(spool.AddActivity(row), 0);
  }
  // Exactly one "Upload spool" error, naming the corruption and where the file went.
  const std::vector<std::string> errors = Errors(log, "Upload spool");
  ASSERT_EQ(1u, errors.size()) << log.Raw();
  EXPECT_NE(std::string::npos, errors[0].find(" is corrupt (")) << errors[0];
  EXPECT_NE(std::string::npos, errors[0].find("moved aside to ")) << errors[0];

  std::vector<std::string> aside;
  for (const std::string& name : FolderNames(folder.path)) {
    // rfind with position 0 is a prefix test.
    if (name.rfind(std::string(Spool::FileName) + ".corrupt-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(1u, aside.size());
  std::ifstream in((folder.path / aside[0]).string(), std::ios::binary);
  EXPECT_EQ(damaged, std::string(std::istreambuf_iterator<char>(in), {}));  // kept as it was

  coretest::LogCapture again;
  Spool reopened(folder.path);
  // Only the row added after the move-aside is there, and the reopen logs no error.
  EXPECT_EQ(1u, reopened.LoadActivities().size());
  EXPECT_TRUE(Errors(again, "Upload spool").empty()) << again.Raw();
}

INSTANTIATE_TEST_SUITE_P(
    Spool, CorruptSpool,
    testing::Values(
        Damage{"GarbageBytes",
               [](const fs::path& file) {
                 // Its own fixed seed makes the garbage reproducible.
                 std::mt19937 random(7);
                 std::string bytes(8192, '\0');
                 for (char& c : bytes) c = static_cast<char>(random());
                 std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << bytes;
               }},
        Damage{"DamagedPage",
               [](const fs::path& file) {
                 // Opened for both reading and writing, so the file keeps its length and the rest
                 // of its bytes.
                 std::fstream f(file.string(), std::ios::binary | std::ios::in | std::ios::out);
                 // Overwriting starts 8 bytes past offset 5 * 4096 = 20480 and covers 2000 bytes,
                 // well inside a file holding 2000 rows.
                 f.seekp(5 * 4096 + 8);
                 f << std::string(2000, '\xff');
               }},
        Damage{"SomeoneElsesTables",
               [](const fs::path& file) {
                 // The file stays valid SQLite, but the activity table now has another shape.
                 Sql(file, "DROP TABLE activity; CREATE TABLE activity (a TEXT);");
               }}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// One way of making a folder unusable: a name and the function that builds the case.
struct Unusable {
  const char* name;
  // Makes the spool's folder unusable under `root` and returns it.
  std::function<fs::path(const fs::path& root)> make;
};

// Parameterized over the Unusable cases below.
class UnusableFolder : public testing::TestWithParam<Unusable> {};

// Root ignores permission bits, so the folder is made unusable in ways that bind root too.
TEST_P(UnusableFolder, RunsInMemoryWithAnErrorAndNothingBreaks) {
  coretest::TempFolder root;
  const fs::path folder = GetParam().make(root.path);
  // Snapshot of root, taken before the spool opens, for the final comparison.
  const std::vector<std::string> before = FolderNames(root.path);

  coretest::LogCapture log;
  Spool spool(folder);
  EXPECT_FALSE(spool.IsDurable());
  Spool::ActivityRow a = Activity(42, T("2013-05-06 09:30:07"), 600, 1, 2, 3);
  Spool::ActivityRow b = Activity(43, T("2013-05-06 09:40:00"), 60, 1, 2, 3);
  // In memory, ids still start above zero and rise.
  const int64_t first = spool.AddActivity(a);
  EXPECT_GT(first, 0);
  EXPECT_GT(spool.AddActivity(b), first);
  // ResolveSignIn still works in memory: both "k" rows are filled to account 5.
  EXPECT_EQ(2u, spool.ResolveSignIn("k", 5));
  EXPECT_EQ((std::vector<int64_t>{a.id, b.id}), Ids(spool.LoadActivities(5)));
  EXPECT_TRUE(spool.RemoveActivity(a.id));
  // No orphan removal in memory, so the screenshot file beside a blocked database name survives.
  EXPECT_EQ(0u, spool.RemoveOrphanFiles());
  const std::vector<std::string> errors = Errors(log, "Upload spool");
  ASSERT_EQ(1u, errors.size()) << log.Raw();
  EXPECT_NE(std::string::npos, errors[0].find("kept in memory only")) << errors[0];
  EXPECT_EQ(before, FolderNames(root.path));  // nothing moved aside, nothing removed
}

INSTANTIATE_TEST_SUITE_P(
    Spool, UnusableFolder,
    testing::Values(
        Unusable{"UnderARegularFile",
                 [](const fs::path& root) {
                   // root/file is a regular file, so root/file/app can never be created as a
                   // folder.
                   WriteBytes(root / "file", 1);
                   return root / "file" / "app";
                 }},
        Unusable{"DatabaseNameTakenByAFolder",
                 [](const fs::path& root) {
                   // A directory takes the database's name. The screenshot file beside it would be
                   // an orphan if the spool scanned the folder.
                   fs::create_directories(root / "app" / Spool::FileName);
                   WriteBytes(root / "app" / "2013-05-06T093007-0x0.jpg", 3);
                   return root / "app";
                 }}),
    [](const testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

TEST(Spool, TheCapDropsTheOldestScreenshotsWithAnErrorEachAndNeverActivity) {
  coretest::TempFolder folder;
  std::vector<Spool::ScreenRow> s;
  // Four 1000-byte screenshots and a fifth of 2500 bytes.
  for (int i = 0; i < 5; ++i) {
    s.push_back(Screen(folder.path, "2013-05-06T0930" + std::to_string(10 + i) + "-0x0.jpg",
                       i < 4 ? 1000 : 2500));
  }
  Spool::ActivityRow a1 = Activity(1, T("2013-05-06 09:30:00"), 1, 1, 1, 1);
  Spool::ActivityRow a2 = Activity(2, T("2013-05-06 09:40:00"), 2, 2, 2, 2);
  coretest::LogCapture log;
  {
    // The second argument caps screenshot bytes at 3000.
    Spool spool(folder.path, 3000);
    std::vector<Spool::ScreenRow> dropped;
    ASSERT_GT(spool.AddActivity(a1), 0);
    ASSERT_GT(spool.AddScreen(s[0], &dropped), 0);
    ASSERT_GT(spool.AddScreen(s[1], &dropped), 0);
    ASSERT_GT(spool.AddActivity(a2), 0);
    // 3 × 1000 = 3000 reaches the cap without going over, so nothing is dropped.
    ASSERT_GT(spool.AddScreen(s[2], &dropped), 0);  // exactly at the cap
    EXPECT_TRUE(dropped.empty());
    EXPECT_EQ(3000u, spool.ScreenBytes());

    // s[3] would bring the total to 4000, so the oldest, s[0], is dropped together with its file,
    // back to 3000.
    ASSERT_GT(spool.AddScreen(s[3], &dropped), 0);
    EXPECT_EQ((std::vector<int64_t>{s[0].id}), Ids(dropped));
    EXPECT_FALSE(fs::exists(folder.path / s[0].filename));
    EXPECT_EQ(3000u, spool.ScreenBytes());

    // The one being uploaded is spared, so the spool may end above the cap.
    dropped.clear();
    // s[1] is spared as the one being uploaded. Adding 2500 gives 5500, dropping s[2] gives 4500
    // and dropping s[3] gives 3500. The next oldest is spared and the newest stays, so the total
    // ends above the cap.
    ASSERT_GT(spool.AddScreen(s[4], &dropped, s[1].id), 0);
    EXPECT_EQ((std::vector<int64_t>{s[2].id, s[3].id}), Ids(dropped));
    EXPECT_EQ(s[2].filename, dropped[0].filename);
    EXPECT_EQ(3500u, spool.ScreenBytes());
  }
  // One error per dropped screenshot, three in all.
  const std::vector<std::string> errors = Errors(log, "Upload spool full");
  ASSERT_EQ(3u, errors.size()) << log.Raw();
  for (size_t i = 0; i < errors.size(); ++i) {
    // Errors i = 0, 1, 2 name s[0], s[2] and s[3], the order they were dropped.
    const std::string& name = s[i == 0 ? 0 : i + 1].filename;
    EXPECT_NE(std::string::npos, errors[i].find("dropped screenshot " + name)) << errors[i];
  }
  Spool spool(folder.path, 3000);
  // Both activity rows survive: the cap only ever drops screenshots.
  EXPECT_EQ((std::vector<int64_t>{a1.id, a2.id}), Ids(spool.LoadActivities()));
  EXPECT_EQ((std::vector<int64_t>{s[1].id, s[4].id}), Ids(spool.LoadScreens()));
  EXPECT_EQ(3500u, spool.ScreenBytes());
  // A dropped row's file is deleted with it, and a kept row's file stays.
  for (int i : {0, 2, 3}) EXPECT_FALSE(fs::exists(folder.path / s[i].filename));
  for (int i : {1, 4}) EXPECT_TRUE(fs::exists(folder.path / s[i].filename));
}

TEST(Spool, AScreenshotWhoseFileIsMissingOrNameNotPlainIsRefused) {
  coretest::TempFolder root;
  const fs::path folder = root.path / "app";
  WriteBytes(root.path / "outside.jpg", 10);
  Spool spool(folder);
  coretest::LogCapture log;
  // A missing file, a path that leaves the folder, an empty name and "..". Each must be refused.
  for (const std::string name : {"2013-05-06T093007-0x0.jpg", "../outside.jpg", "", ".."}) {
    // Screen writes placeholder.jpg, and the filename is then replaced with the name under test.
    Spool::ScreenRow row = Screen(folder, "placeholder.jpg", 1);
    row.filename = name;
    EXPECT_EQ(0, spool.AddScreen(row)) << name;
  }
  // One "screenshot file" error per refused row, four in all.
  EXPECT_EQ(4u, Errors(log, "Upload spool: screenshot file").size()) << log.Raw();
  EXPECT_TRUE(spool.LoadScreens().empty());
  EXPECT_EQ(0u, spool.ScreenBytes());
}

// Edited or damaged rows must neither stop the start nor reach outside the folder.
TEST(Spool, RowsThatCannotBeReadBackAreDroppedWithAnError) {
  coretest::TempFolder root;
  const fs::path folder = root.path / "app";
  // A file outside the spool's folder, which a rewritten row will point at.
  WriteBytes(root.path / "victim.jpg", 10);
  {
    Spool spool(folder);
    for (int i = 0; i < 3; ++i) {
      Spool::ActivityRow a = Activity(i, T("2013-05-06 09:00:00"), 1, 1, 1, 1);
      Spool::ScreenRow s = Screen(folder, "2013-05-06T09000" + std::to_string(i) + "-0x0.jpg", 10);
      // A fresh spool numbers rows from 1, which lets the SQL below address them by id.
      ASSERT_EQ(i + 1, spool.AddActivity(a));
      ASSERT_EQ(i + 1, spool.AddScreen(s));
    }
  }
  // tracked 70000 and x 40000 are out of range for their fields, start becomes text, and one
  // filename points outside the folder. Only activity row 2 and screen row 1 stay readable.
  Sql(folder / Spool::FileName,
      "UPDATE activity SET tracked = 70000 WHERE id = 1;"
      "UPDATE activity SET start = 'soon' WHERE id = 3;"
      "UPDATE screen SET filename = '../victim.jpg' WHERE id = 2;"
      "UPDATE screen SET x = 40000 WHERE id = 3;");
  coretest::LogCapture log;
  Spool spool(folder);
  EXPECT_EQ((std::vector<int64_t>{2}), Ids(spool.LoadActivities()));
  EXPECT_EQ((std::vector<int64_t>{1}), Ids(spool.LoadScreens()));
  // Only screen row 1's 10 bytes count toward the total.
  EXPECT_EQ(10u, spool.ScreenBytes());
  // Four errors, one for each bad row.
  EXPECT_EQ(4u, Errors(log, "Upload spool: ").size()) << log.Raw();
  // The file outside the folder is never touched.
  EXPECT_TRUE(fs::exists(root.path / "victim.jpg"));
  EXPECT_EQ(1u, spool.LoadActivities().size());  // dropped for good, no second record
  EXPECT_EQ(2u, spool.RemoveOrphanFiles());  // the files of the dropped rows 2 and 3
}

TEST(Spool, ConcurrentProducersAndAnUploaderKeepEveryRowInOrder) {
  coretest::TempFolder folder;
  Spool spool(folder.path);
  // 3 producers × 12 items, with every other item removed again at once.
  constexpr int kProducers = 3, kItems = 12;
  std::mutex kept_lock;
  std::set<int64_t> kept_activity, kept_screen;
  std::atomic<bool> done{false};
  // This thread resolves "k" to 9 over and over, so rows change account while other threads add
  // and remove them.
  std::thread attacher([&] {
    while (!done) spool.ResolveSignIn("k", 9);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        Spool::ActivityRow a = Activity(p, T("2013-05-06 09:00:00") + seconds(i), 1, 1, 1, 1);
        // The name is unique per producer and item, so no two screenshots share a file.
        const std::string name =
            "2013-05-06T0900" + std::to_string(10 + i) + "-" + std::to_string(p) + "x0.jpg";
        Spool::ScreenRow s = Screen(folder.path, name, 100);
        ASSERT_GT(spool.AddActivity(a), 0);
        ASSERT_GT(spool.AddScreen(s), 0);
        // The uploader settles every other item.
        if (i % 2 == 0) {
          // A removal right after the add must find the row, even while resolution runs alongside.
          EXPECT_TRUE(spool.RemoveActivity(a.id));
          EXPECT_TRUE(spool.RemoveScreen(s.id));
        } else {
          std::lock_guard<std::mutex> guard(kept_lock);
          kept_activity.insert(a.id);
          kept_screen.insert(s.id);
        }
      }
    });
  }
  for (std::thread& t : producers) t.join();
  done = true;
  attacher.join();
  // A last resolve after all threads stop catches rows added after the final pass of the loop
  // above.
  spool.ResolveSignIn("k", 9);
  const std::vector<int64_t> activity = Ids(spool.LoadActivities(9));
  const std::vector<int64_t> screen = Ids(spool.LoadScreens(9));
  // A std::set iterates in ascending order, so equality also checks that loading returns ids in
  // insertion order.
  EXPECT_EQ(std::vector<int64_t>(kept_activity.begin(), kept_activity.end()), activity);
  EXPECT_EQ(std::vector<int64_t>(kept_screen.begin(), kept_screen.end()), screen);
  // 100 bytes × 3 × 12 / 2 = 1800, the kept half.
  EXPECT_EQ(100u * kProducers * kItems / 2, spool.ScreenBytes());
}

// What the writer reports after each insert returned.
struct Written {
  char kind;  // 'a' or 's'
  uint32_t serial;
  int64_t id;
};

// Every field is derived from serial, so the parent can rebuild the expected row from a report
// alone.
Spool::ActivityRow SerialActivity(uint32_t serial) {
  return Activity(serial, T("2013-05-06 09:00:00") + seconds(serial), serial % 601,
                  serial % 7, serial % 11, serial % 13, serial % 3);
}

// Unique per serial, so each screenshot has its own file.
std::string SerialName(uint32_t serial) {
  return "2013-05-06T093007-0x0-" + std::to_string(serial) + ".jpg";
}

TEST(Spool, AWriterKilledDuringInsertsLeavesEveryRowWhoseInsertReturned) {
  coretest::TempFolder folder;
  // A fresh seed each run, printed with every failure so the delays can be replayed.
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  std::map<int64_t, uint32_t> activity, screen;  // id -> serial, over every round
  // All rounds share one folder, so each reopen also checks the rows of every earlier round.
  for (uint32_t round = 0; round < 20; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    // Flushing before fork keeps buffered output from being written twice.
    std::cout.flush();
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(pipe_fds[0]);
      // The child's stdout goes to /dev/null.
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      Spool spool(folder.path);
      for (uint32_t n = 0; n < 100000; ++n) {
        // Serials are unique across rounds: round × 100000 + n.
        const uint32_t serial = round * 100000 + n;
        Written written{'a', serial, 0};
        // Every third insert is a screenshot. The first, n = 0, is always an activity row.
        if (n % 3 == 2) {
          Spool::ScreenRow s = Screen(folder.path, SerialName(serial), serial % 5000, serial);
          written.kind = 's';
          written.id = spool.AddScreen(s);
        } else {
          Spool::ActivityRow a = SerialActivity(serial);
          written.id = spool.AddActivity(a);
        }
        // A report is written only after the insert returned. On a failed write the child exits
        // with status 2, which would fail the WIFSIGNALED check.
        if (write(pipe_fds[1], &written, sizeof written) != sizeof written) _exit(2);
      }
      // _exit skips destructors, so the spool is never closed cleanly.
      _exit(0);
    }
    close(pipe_fds[1]);
    // One slot for the first report, which the blocking read below fills.
    std::vector<Written> reports(1);
    // The clock starts at the first report, so that a slow start (sanitizers, a loaded
    // machine) still leaves inserts to interrupt.
    const bool started = read(pipe_fds[0], &reports[0], sizeof(Written)) == sizeof(Written);
    // A random wait of up to 40 ms, to land the kill at different points in the inserts.
    usleep(static_cast<useconds_t>(delay_us(random)));
    // SIGKILL cannot be caught, so the spool gets no chance to finish or close.
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    ASSERT_TRUE(started) << "round " << round;
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    // Once the child is dead no process holds the write end, so these reads drain the buffered
    // reports and then return 0.
    for (Written written; read(pipe_fds[0], &written, sizeof written) == sizeof written;) {
      reports.push_back(written);
    }
    close(pipe_fds[0]);
    for (const Written& written : reports) {
      // Every reported insert must have returned a positive id.
      ASSERT_GT(written.id, 0) << "round " << round << ", seed " << seed;
      (written.kind == 'a' ? activity : screen)[written.id] = written.serial;
    }

    coretest::LogCapture log;
    // Reopening after the kill must log no error at all, since the empty prefix matches every
    // error.
    Spool spool(folder.path);
    EXPECT_TRUE(spool.IsDurable());
    std::map<int64_t, Spool::ActivityRow> loaded_a;
    std::map<int64_t, Spool::ScreenRow> loaded_s;
    for (const auto& row : spool.LoadActivities()) loaded_a[row.id] = row;
    for (const auto& row : spool.LoadScreens()) loaded_s[row.id] = row;
    // Removes files whose insert was killed before its row was written, so the count below can
    // match rows to files.
    spool.RemoveOrphanFiles();
    EXPECT_TRUE(Errors(log, "").empty()) << "round " << round << ", seed " << seed << log.Raw();
    // Each reported activity row must load back exactly, across all rounds so far.
    for (const auto& [id, serial] : activity) {
      ASSERT_TRUE(loaded_a.count(id)) << "activity " << id << ", round " << round << ", seed " << seed;
      Spool::ActivityRow expected = SerialActivity(serial);
      expected.id = id;
      ExpectSame(expected, loaded_a[id]);
    }
    for (const auto& [id, serial] : screen) {
      ASSERT_TRUE(loaded_s.count(id)) << "screenshot " << id << ", round " << round << ", seed " << seed;
      EXPECT_EQ(SerialName(serial), loaded_s[id].filename);
      EXPECT_EQ(static_cast<int64_t>(serial % 5000), loaded_s[id].file_size);
      // The file on disk still has the length that was reported.
      EXPECT_EQ(serial % 5000, fs::file_size(folder.path / SerialName(serial)));
    }
    // Only the files of rows remain beside the spool's own.
    size_t files = 0;
    for (const std::string& name : FolderNames(folder.path)) {
      // Counts only names of the screenshot pattern, leaving out the spool's own files.
      if (Spool::IsScreenFileName(name)) ++files;
    }
    EXPECT_EQ(loaded_s.size(), files) << "round " << round;
  }
  // Each round reports at least its first insert, which is an activity row, so 20 rounds give at
  // least 20 ids.
  EXPECT_GE(activity.size(), 20u);
}

}  // namespace
