// The platform interface's shared parts: the notification wrappers, the storage files, and the
// readings of input with their seconds as the scripted platform gives them.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakePlatform.hpp"

namespace {

using Testing::FakePlatform;

// Each test gets its own temporary folder and a FakePlatform rooted in it; `folder` is declared
// before `platform`, so it is built first and `folder.path` already exists when the platform is
// constructed.
class PlatformFiles : public testing::Test {
 protected:
  // Writes raw bytes in binary mode straight into the storage folder, bypassing the platform; the
  // stream closes at the end of the call, so the content is on disk before any platform call opens
  // it.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream out((folder.path / name).string(), std::ios::binary);
    out << content;
  }
  coretest::TempFolder folder;
  FakePlatform platform{folder.path};
};

// A missing file still fills the slot with a stream object, but a failed one, and the size keeps
// its sentinel 77, so callers must check the stream rather than the size.
TEST_F(PlatformFiles, OpenMissingFileLeavesFailedStreamAndSizeUntouched) {
  std::unique_ptr<std::istream> file;
  int64_t size = 77;
  platform.OpenStorageFile("missing.jpg", file, size);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->fail());
  EXPECT_EQ(77, size);
}

// An empty file gives size 0 and a stream that is still good, since good() only turns false after
// a read; the second open reuses the same `file` slot, replacing the first stream.
TEST_F(PlatformFiles, OpenGivesLengthAndStartPositionAndReplacesTheSlot) {
  Write("empty.jpg", "");
  Write("five.jpg", "12345");
  std::unique_ptr<std::istream> file;
  int64_t size = -1;
  platform.OpenStorageFile("empty.jpg", file, size);
  ASSERT_TRUE(file && file->good());
  EXPECT_EQ(0, size);

  platform.OpenStorageFile("five.jpg", file, size);
  ASSERT_TRUE(file && file->good());
  EXPECT_EQ(5, size);
  std::string content;
  *file >> content;
  EXPECT_EQ("12345", content);
}

TEST_F(PlatformFiles, CreateTruncatesAnExistingFile) {
  Write("shot.jpg", "old content that is long");
  std::unique_ptr<std::ostream> file;
  platform.CreateStorageFile("shot.jpg", file);
  ASSERT_TRUE(file && file->good());
  *file << "new";
  // Destroying the stream flushes and closes it; reading the file before this could see nothing of
  // "new".
  file.reset();
  std::ifstream in((folder.path / "shot.jpg").string());
  // The extra parentheses around the first iterator keep this a variable definition rather than a
  // function declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("new", content);
}

// The platform does not create parent folders, so a path under a missing folder yields a failed
// stream, not an exception.
TEST_F(PlatformFiles, CreateInAMissingFolderGivesAFailedStream) {
  std::unique_ptr<std::ostream> file;
  platform.CreateStorageFile("no-such-folder/shot.jpg", file);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->fail());
}

// Deleting an already-removed file must not throw, while `busy.jpg`, a non-empty directory, makes
// removal fail with a filesystem_error.
TEST_F(PlatformFiles, DeleteIgnoresMissingFilesAndThrowsOtherFailures) {
  Write("gone.jpg", "x");
  platform.DeleteStorageFile("gone.jpg");
  EXPECT_FALSE(boost::filesystem::exists(folder.path / "gone.jpg"));
  EXPECT_NO_THROW(platform.DeleteStorageFile("gone.jpg"));

  // A folder that is not empty cannot be removed, even by root.
  boost::filesystem::create_directories(folder.path / "busy.jpg" / "inner");
  EXPECT_THROW(platform.DeleteStorageFile("busy.jpg"), boost::filesystem::filesystem_error);
}

TEST_F(PlatformFiles, InitializeLocalUnderAFileThrowsAndKeepsStorageEmpty) {
  Write("plain", "x");
  // A platform with an empty storage path is initialised under a regular file, so the folder
  // cannot be created and LocalStorage stays empty.
  FakePlatform fresh{boost::filesystem::path()};
  EXPECT_THROW(fresh.InitializeLocal(folder.path / "plain" / "Vantrell"),
               boost::filesystem::filesystem_error);
  EXPECT_TRUE(fresh.LocalStorage().empty());
}

TEST(PlatformNotifications, WrappersOnlyQueueAndHandlersRunInOrderWithOwnCopies) {
  coretest::TempFolder folder;
  FakePlatform platform{folder.path};
  {
    Vantrell::ProjectMap projects{{5, {5, "A"}}};
    Vantrell::Project active{5, "A"};
    platform.GUIProjectListUpdated(projects, active);
    projects.clear();
    active.id = 9;
  }
  try {
    VANTRELL_THROW(Exception::NetworkError() << Exception::ResultCode(7)
                                             << Exception::ErrorMessage("down"));
  } catch (const Exception::NetworkError& e) {
    platform.GUIGenericError(&e);
  }
  {
    // A notice carries no result code, so it is described as "error 0".
    const Exception::Notice notice = Exception::Notice() << Exception::ErrorMessage("full");
    platform.GUIGenericError(&notice);
  }
  platform.GUINeedsAuthentication(nullptr);
  platform.GUITrackingStateUpdated(true);
  platform.GUIProjectUpdated(Vantrell::NoProject);
  platform.GUIUserInfoUpdated(Vantrell::NoUser);
  boost::property_tree::ptree reply;
  reply.put("status", "current");
  platform.GUIClientStatusUpdated(reply, Vantrell::ClientCurrent);
  platform.GUINeedsIdleConfirmation(boost::posix_time::seconds(1015), [](bool, bool) {});

  // Nothing has run yet: each wrapper only posted a handler, and RunPosted returns the 9 it ran.
  EXPECT_TRUE(platform.Events().empty());
  EXPECT_EQ(9u, platform.RunPosted());
  const std::vector<std::string> expected{
      "projects [5] active 5", "error 7", "error 0", "authenticate null", "tracking 1",
      "project 0",             "user 0",  "status 0", "idle 1015"};
  EXPECT_EQ(expected, platform.Describe());
  const auto events = platform.Events();
  EXPECT_EQ("down", events[1].error_message);
  EXPECT_FALSE(events[1].notice) << "a request's failure is no notice for the user";
  EXPECT_EQ("full", events[2].error_message);
  EXPECT_TRUE(events[2].notice) << "the copy of a notice lost what it is";
  EXPECT_FALSE(events[3].has_error);
  EXPECT_EQ("current", events[7].version_data.get<std::string>("status"));
}

// The core's tests script readings: the seconds given come newest first with their flags,
// either call clears what the other would report, and the flags alone still answer as before.
TEST(PlatformReadings, ScriptedSecondsComeWithTheirFlagsOnce) {
  using Reading = Vantrell::Platform::ActivityReading;
  // Formats a reading as flags, then each second's age with its flags, e.g. "MK 300M 2500K".
  auto describe = [](const Reading& r) {
    std::string text = std::string(r.mouse ? "M" : "-") + (r.keyboard ? "K" : "-");
    for (const auto& s : r.seconds)
      text += " " + std::to_string(s.age_ms) + (s.mouse ? "M" : "") + (s.keyboard ? "K" : "");
    return text;
  };
  coretest::TempFolder folder;
  FakePlatform platform{folder.path};
  Vantrell::Platform& tracked = platform;

  // Seconds are added oldest first but reported newest first (300 before 2500), and the overall
  // flags combine both seconds into "MK".
  platform.AddInputSecond(2'500, false, true);
  platform.AddInputSecond(300, true, false);
  EXPECT_EQ("MK 300M 2500K", describe(tracked.ReadActivity()));
  EXPECT_EQ("--", describe(tracked.ReadActivity()));

  platform.AddInputSecond(100, true, false);
  bool mouse = false;
  bool keyboard = false;
  // GetActivity consumes the queued second too, so the following ReadActivity finds nothing.
  tracked.GetActivity(mouse, keyboard);
  EXPECT_TRUE(mouse);
  EXPECT_EQ("--", describe(tracked.ReadActivity())) << "GetActivity left its seconds";

  platform.AddInput(false, true);
  EXPECT_EQ("-K", describe(tracked.ReadActivity())) << "flags without times";
  platform.SetActivityScript([](bool& m, bool& k) { m = k = true; });
  EXPECT_EQ("MK", describe(tracked.ReadActivity()));
  platform.SetReadingScript([] {
    Reading r;
    r.keyboard = true;
    r.seconds.push_back({1'200, false, true});
    return r;
  });
  EXPECT_EQ("-K 1200K", describe(tracked.ReadActivity()));
  // Both kinds of call count: the six ReadActivity calls plus the single GetActivity make 7.
  EXPECT_EQ(7u, platform.ActivityCalls());
}

}  // namespace
