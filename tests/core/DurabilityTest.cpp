// What is queued outlives the back end: a quit while offline and a start online, two accounts
// on one machine, and a spool that is corrupt, cannot be written or is full.
#include "tests/core/DurabilityFixture.hpp"

namespace {

using namespace durabilitytest;

// The expected order in Sent shows the two activity records going out before either screenshot,
// each kind in the order it was posted, rather than interleaved by the time it was posted.
TEST_F(Durability, QuitWhileOfflineThenStartOnlineDeliversEverythingOldestFirst) {
  Start();
  Offline(a_);
  PostActivity(1);
  PostScreen(1, "s1");
  PostActivity(2);
  PostScreen(2, "s2");
  // Shut down with nothing delivered: the two screenshot files must still be on disk, since the
  // next start sends from what is left behind.
  Vantrell::Backend::Shutdown();
  EXPECT_TRUE(Exists(ScreenName(1)));
  EXPECT_TRUE(Exists(ScreenName(2)));
  // A capture killed before its row was written leaves a file nothing waits for.
  std::ofstream((storage_ / ScreenName(3)).string()) << "orphan";

  // The first run's requests and replies are cleared, so Sent and Delivered count only what the
  // second run sends.
  a_.ClearReplies();
  a_.ClearRequests();
  Start();
  // Four items, not five: the orphan file has no row, so nothing sends it.
  ASSERT_TRUE(Delivered(a_, 4));
  EXPECT_EQ((Strings{"activity 1", "activity 2", "screen s1", "screen s2"}), Sent(a_));
  // No screenshot files remain: the two that were sent are gone, and so is the orphan that nothing
  // was waiting for.
  EXPECT_EQ(0u, Jpegs());
  EXPECT_TRUE(Peer::ActivityQueue(Back()).empty());
  EXPECT_TRUE(Peer::ScreenQueue(Back()).empty());
  Vantrell::Backend::Shutdown();

  // The spool is opened directly after shutdown, which shows that its rows are gone from the file
  // itself and not just from the in-memory queues.
  Vantrell::Spool spool(storage_);
  EXPECT_TRUE(spool.LoadActivities().empty());
  EXPECT_TRUE(spool.LoadScreens().empty());
}

TEST_F(Durability, AnAccountsItemsWaitWhileAnotherIsSignedInAndGoWhenItIsBack) {
  // A second server with a different account, so that each account's items can be told apart by
  // the server that received them.
  Testing::FakeApiServer b{coretest::kClientToken, coretest::kClientSecret, MakeAccount(2, "b")};
  Start();
  Offline(a_);
  PostActivity(1);
  PostScreen(1, "a1");
  // Account A signs out with one activity and one screenshot still queued.
  Back().Logout();

  Back().SetEndPoint(b.BaseUrl());
  Back().Login("b@example.org", "b-password");
  ASSERT_TRUE(SignedIn(2));
  PostActivity(2);
  PostScreen(2, "b2");
  ASSERT_TRUE(Delivered(b, 2));
  EXPECT_EQ((Strings{"activity 2", "screen b2"}), Sent(b));
  // A's screenshot file stays, and the one activity still queued carries account 1.
  EXPECT_TRUE(Exists(ScreenName(1)));
  ASSERT_EQ(1u, Peer::ActivityQueue(Back()).size());
  EXPECT_EQ(1u, Peer::ActivityQueue(Back())[0].account);

  // A's items also outlive a restart while B is the one signed in.
  Vantrell::Backend::Shutdown();
  // The restart signs in as B against B's server; after Settle, B must have received nothing more,
  // so A's restored items do not go to B.
  StoredToken("token-b");
  coretest::WriteInstallation(folder_.path, b.BaseUrl());
  Start();
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 2", "screen b2"}), Sent(b));

  Back().Logout();
  a_.ClearReplies();
  a_.ClearRequests();
  Back().SetEndPoint(a_.BaseUrl());
  Back().Login("a@example.org", "a-password");
  // Once A is signed in again, its two items reach A and B's list is unchanged.
  ASSERT_TRUE(Delivered(a_, 2));
  EXPECT_EQ((Strings{"activity 1", "screen a1"}), Sent(a_));
  EXPECT_EQ((Strings{"activity 2", "screen b2"}), Sent(b));
  EXPECT_EQ(0u, Jpegs());
}

TEST_F(Durability, ACorruptSpoolIsMovedAsideAndTheClientRunsOn) {
  fs::create_directories(storage_);
  // 4096 bytes of 'x' where the spool file belongs cannot be read as a spool.
  std::ofstream((storage_ / Vantrell::Spool::FileName).string()) << std::string(4096, 'x');
  coretest::LogCapture log;
  Start();
  PostActivity(5);
  ASSERT_TRUE(Delivered(a_, 1));
  log.Stop();
  size_t aside = 0;
  // Exactly one entry in the storage folder has ".corrupt-" in its name, so the bad file was moved
  // aside once and not deleted.
  for (fs::directory_iterator it(storage_), end; it != end; ++it) {
    aside += it->path().filename().string().find(".corrupt-") != std::string::npos;
  }
  EXPECT_EQ(1u, aside);
  size_t errors = 0;
  for (const auto& record : log.Stop()) {
    errors += record.severity == "ERROR" && record.text.find("is corrupt") != std::string::npos;
  }
  EXPECT_EQ(1u, errors);
}

TEST_F(Durability, AnUnwritableFolderKeepsTheQueuesInMemory) {
  fs::create_directories(folder_.path);
  // A plain file named blocker makes every path beneath it impossible to create.
  std::ofstream((folder_.path / "blocker").string()) << "a file, not a folder";
  // storage_ is set before Start, so the back end picks up the path that cannot be created.
  storage_ = folder_.path / "blocker" / "app";
  coretest::LogCapture log;
  Start();
  PostActivity(5);
  PostActivity(6);
  // Both records are delivered even though none of them could be spooled.
  ASSERT_TRUE(Delivered(a_, 2));
  EXPECT_EQ((Strings{"activity 5", "activity 6"}), Sent(a_));
  log.Stop();
  size_t errors = 0;
  for (const auto& record : log.Stop()) {
    errors += record.severity == "ERROR" && record.text.find("Upload spool") != std::string::npos;
  }
  EXPECT_GE(errors, 1u);
}

TEST_F(Durability, AFullSpoolDropsTheOldestScreenshotsButNoActivity) {
  {
    // The same installation with a cap of 1 MiB.
    const fs::path file = folder_.path / "installation.json";
    std::ifstream in(file.string());
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::string json = text.str();
    // The key is inserted right after the first '{'; its trailing comma keeps the JSON valid
    // because the file's own members follow it.
    json.insert(json.find('{') + 1, "\n  \"spool_cap_mb\": 1,");
    std::ofstream(file.string(), std::ios::trunc) << json;
  }
  Start();
  Offline(a_);
  coretest::LogCapture log;
  PostActivity(1);
  // Each screenshot is 400 KiB plus one byte, so the three together come to about 1.17 MiB, over
  // the 1 MiB cap; the test expects only screen 1 to give way.
  PostScreen(1, "1" + std::string(400 * 1024, 'x'));
  PostScreen(2, "2" + std::string(400 * 1024, 'x'));
  PostScreen(3, "3" + std::string(400 * 1024, 'x'));
  PostActivity(2);
  log.Stop();
  size_t full = 0;
  for (const auto& record : log.Stop()) {
    full += record.severity == "ERROR" && record.text.find("Upload spool full") != std::string::npos;
  }
  EXPECT_EQ(1u, full);
  EXPECT_FALSE(Exists(ScreenName(1)));
  const auto screens = Peer::ScreenQueue(Back());
  ASSERT_EQ(2u, screens.size());
  EXPECT_EQ(ScreenName(2), screens[0].filename);
  EXPECT_EQ(ScreenName(3), screens[1].filename);

  a_.ClearReplies();
  a_.ClearRequests();
  // Signing out and in again, with a_'s earlier traffic cleared, sends the four items that are
  // left.
  Back().Logout();
  Back().Login("a@example.org", "a-password");
  ASSERT_TRUE(Delivered(a_, 4));
  Strings heads;
  // The first 8 characters are enough to identify each item: "activity" for either record, or
  // "screen " followed by the digit that starts that screenshot's payload.
  for (const std::string& line : Sent(a_)) heads.push_back(line.substr(0, 8));
  EXPECT_EQ((Strings{"activity", "activity", "screen 2", "screen 3"}), heads);
  EXPECT_EQ(0u, Jpegs());
}

}  // namespace
