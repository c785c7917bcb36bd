// A full disk must not cost activity records: screenshots filling a small file system give
// way to them, the user is told once, and a spool that started on a full disk goes back to
// its file when there is room again. Needs root for a tmpfs of its own; skipped otherwise.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/core/DurabilityFixture.hpp"

namespace {

using namespace durabilitytest;

// A tmpfs of `bytes` mounted on a fresh folder for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, size_t bytes) : m_where(where) {
    fs::create_directories(where);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      m_mounted = true;
    } else {
      m_why = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (m_mounted && ::umount2(m_where.c_str(), 0) != 0) ::umount2(m_where.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return m_mounted; }
  const std::string& Why() const { return m_why; }

 private:
  const fs::path m_where;
  bool m_mounted = false;
  std::string m_why;
};

// Writes `bytes` into `file`; false (and the file removed) when the disk took less.
bool WriteWhole(const fs::path& file, size_t bytes) {
  {
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << std::string(bytes, 'x');
    out.flush();
    if (out.good()) return true;
  }
  fs::remove(file);
  return false;
}

class FullDisk : public Durability {
 protected:
  void SetUp() override {
    Durability::SetUp();
    disk_ = std::make_unique<SmallDisk>(storage_, 4u << 20);
    if (!disk_->Mounted()) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk_->Why() << "; needs root)";
    }
  }
  void TearDown() override {
    Durability::TearDown();
    disk_.reset();
  }
  // Fills the disk with screenshots of the signed-out account until one no longer fits;
  // returns how many were queued.
  int FillWithScreenshots() {
    int second = 0;
    for (; second < 60; ++second) {
      if (!WriteWhole(storage_ / ScreenName(second), 256 * 1024)) break;
      Vantrell::Backend::ScreenData screen;
      screen.project_id = 42;
      screen.time_slot = T("2013-01-24 10:00:00");
      screen.recorded_at = T("2013-01-24 10:00:00") + boost::posix_time::seconds(second);
      screen.filename = ScreenName(second);
      Peer::Post(Back(), screen);
    }
    return second;
  }
  size_t SpooledActivities() {
    Vantrell::Spool spool(storage_);
    EXPECT_TRUE(spool.IsDurable());
    return spool.LoadActivities().size();
  }

  std::unique_ptr<SmallDisk> disk_;
};

TEST_F(FullDisk, ActivityRecordsTakeTheRoomOfTheOldestScreenshots) {
  Start();
  Back().Logout();  // nothing goes out, so nothing frees the disk but the spool itself
  platform_->RunPosted();
  platform_->ClearEvents();
  const int screens = FillWithScreenshots();
  ASSERT_GT(screens, 4);
  ASSERT_LT(screens, 60);

  const int kRecords = 393;
  for (int i = 1; i <= kRecords; ++i) PostActivity(static_cast<unsigned short>(i));
  const auto queued = Peer::ActivityQueue(Back());
  ASSERT_EQ(static_cast<size_t>(kRecords), queued.size());
  size_t in_memory_only = 0;
  for (const auto& item : queued) in_memory_only += item.spool_id == 0;
  EXPECT_EQ(0u, in_memory_only);
  // Screenshots gave way, oldest first, row and file.
  const auto waiting = Peer::ScreenQueue(Back());
  ASSERT_LT(waiting.size(), static_cast<size_t>(screens));
  EXPECT_FALSE(Exists(ScreenName(0)));
  EXPECT_EQ(ScreenName(screens - static_cast<int>(waiting.size())), waiting.front().filename);
  platform_->RunPosted();
  EXPECT_EQ(1u, platform_->Count(Kind::GenericError));
  for (const auto& event : platform_->Events()) {
    if (event.kind == Kind::GenericError) {
      EXPECT_TRUE(event.notice) << "not shown to the user";
    }
  }

  // What a kill now would leave: every record in the file.
  Vantrell::Backend::Shutdown();
  EXPECT_EQ(static_cast<size_t>(kRecords), SpooledActivities());
}

// The records a run was counting, closed on a full disk: each becomes its activity row in the
// same step that takes its running row, making room as any activity record does.
TEST_F(FullDisk, RunningRecordsClosedOnAFullDiskTakeTheRoomOfScreenshotsToo) {
  const int kRecords = 393;
  std::vector<int64_t> running;
  std::vector<Vantrell::Spool::ScreenRow> dropped;
  int screens = 0;
  {
    Vantrell::Spool spool(storage_);
    ASSERT_TRUE(spool.IsDurable());
    for (int i = 1; i <= kRecords; ++i) {
      Vantrell::Spool::ActivityRow row;
      row.project_id = 42;
      row.start = T("2013-01-24 10:00:00") + boost::posix_time::minutes(10 * i);
      row.reading.tracked = 300;
      row.signin = "key-a";
      ASSERT_TRUE(spool.SaveRunning(row));
      running.push_back(row.id);
    }
    for (; screens < 60; ++screens) {
      if (!WriteWhole(storage_ / ScreenName(screens), 256 * 1024)) break;
      Vantrell::Spool::ScreenRow shot;
      shot.project_id = 42;
      shot.time_slot = T("2013-01-24 10:00:00");
      shot.recorded_at = shot.time_slot + boost::posix_time::seconds(screens);
      shot.filename = ScreenName(screens);
      if (spool.AddScreen(shot) == 0) break;
    }
    ASSERT_GT(screens, 4);
    ASSERT_LT(screens, 60);

    for (size_t i = 0; i < running.size(); ++i) {
      Vantrell::Spool::ActivityRow row;
      row.project_id = 42;
      row.start = T("2013-01-24 10:00:00") + boost::posix_time::minutes(10 * (i + 1));
      row.reading.tracked = 600;
      row.signin = "key-a";
      EXPECT_GT(spool.AddActivityReplacingRunning(row, running[i], &dropped), 0) << i;
    }
    EXPECT_TRUE(spool.LoadRunning().empty());
  }
  EXPECT_FALSE(dropped.empty());
  EXPECT_FALSE(Exists(ScreenName(0)));

  // What the next start finds: every record once, at its closed time, none left running.
  Vantrell::Spool reopened(storage_);
  const auto activities = reopened.LoadActivities();
  ASSERT_EQ(static_cast<size_t>(kRecords), activities.size());
  for (const auto& row : activities) {
    EXPECT_EQ(600, row.reading.tracked);
    EXPECT_EQ("key-a", row.signin);
  }
  EXPECT_TRUE(reopened.LoadRunning().empty());
  EXPECT_EQ(static_cast<size_t>(screens) - dropped.size(), reopened.LoadScreens().size());
}

// A record that finds no room and no screenshot to give way is reported with the reason it was
// not written, a plain record and a closed running one alike; the statements that looked for
// room must not have replaced that reason by their own success.
TEST_F(FullDisk, ARecordWithoutRoomIsReportedAsAFullDisk) {
  Vantrell::Spool spool(storage_);
  ASSERT_TRUE(spool.IsDurable());
  Vantrell::Spool::ActivityRow running;
  running.project_id = 42;
  running.start = T("2013-01-24 10:00:00");
  running.signin = "key-a";
  ASSERT_TRUE(spool.SaveRunning(running));
  for (int i = 0; WriteWhole(storage_ / ("filler-" + std::to_string(i)), 64 * 1024); ++i) {
  }
  for (int i = 0; WriteWhole(storage_ / ("crumb-" + std::to_string(i)), 512); ++i) {
  }

  coretest::LogCapture log;
  // The file's free pages take a few rows before the disk refuses one.
  int written = 0;
  for (; written < 10000; ++written) {
    Vantrell::Spool::ActivityRow row;
    row.project_id = 42;
    row.start = T("2013-01-25 10:00:00") + boost::posix_time::minutes(10 * written);
    row.signin = "key-a";
    if (spool.AddActivity(row) == 0) break;
  }
  ASSERT_LT(written, 10000) << "the disk never refused a record";
  Vantrell::Spool::ActivityRow closed = running;
  closed.reading.tracked = 600;
  EXPECT_EQ(0, spool.AddActivityReplacingRunning(closed, running.id, nullptr));

  std::vector<std::string> refusals;
  for (const std::string& text : log.Texts("Upload spool: ")) {
    if (text.find("cannot be written") != std::string::npos ||
        text.find("cannot become an activity row") != std::string::npos) {
      refusals.push_back(text);
    }
  }
  // The plain record, then the closed one: first in its step, then written apart.
  ASSERT_EQ(3u, refusals.size()) << log.Raw();
  for (const std::string& text : refusals) {
    EXPECT_NE(std::string::npos, text.find("(no space left on the device)")) << text;
  }
}

TEST_F(FullDisk, ASpoolStartedOnAFullDiskReturnsToItsFileWithWhatWaited) {
  // A spool that already holds a record, then a disk with no room left at all.
  Start();
  Back().Logout();
  PostActivity(1);
  Vantrell::Backend::Shutdown();
  for (int i = 0; WriteWhole(storage_ / ("filler-" + std::to_string(i)), 64 * 1024); ++i) {
  }
  for (int i = 0; WriteWhole(storage_ / ("crumb-" + std::to_string(i)), 512); ++i) {
  }

  Start();
  Back().Logout();
  platform_->RunPosted();
  platform_->ClearEvents();
  PostActivity(2);
  PostActivity(3);
  // The records fit in memory, but the disk is still full: the user is told, once.
  platform_->RunPosted();
  EXPECT_EQ(1u, platform_->Count(Kind::GenericError));
  for (fs::directory_iterator it(storage_), end; it != end; ++it) {
    if (it->path().filename().string().rfind("filler-", 0) == 0) fs::remove(it->path());
  }
  PostActivity(4);
  std::vector<int> tracked;
  for (const auto& item : Peer::ActivityQueue(Back())) {
    EXPECT_NE(0, item.spool_id) << item.reading.tracked;
    tracked.push_back(item.reading.tracked);
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), tracked);
  Vantrell::Backend::Shutdown();
  EXPECT_EQ(4u, SpooledActivities());
}

}  // namespace
