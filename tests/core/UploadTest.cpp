// The network thread against the fake API server: order of sending, the failure table, the
// pause switch, the growing retry pause after transport failures, and failures that must not
// end the thread.
#include "tests/core/UploadFixture.hpp"

namespace {

using coretest::Dropped;
using coretest::Peer;
using coretest::Status;
using coretest::T;
using coretest::Upload;
using Strings = std::vector<std::string>;
using boost::posix_time::time_duration;

// Screens are posted between activities, yet the expected order sends all activities first and
// each kind oldest first; the number after "screen" is the file's byte count, so "22" goes out as
// "screen 2".
TEST_F(Upload, PausedItemsWaitThenGoActivityFirstOldestFirst) {
  coretest::LogCapture log;
  PostActivity(42, 1);
  PostScreen("s1.jpg", "1");
  PostActivity(42, 2);
  PostScreen("s2.jpg", "22");
  PostActivity(43, 3);
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ(0u, fake_.RequestCount());

  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 1", "activity 2", "activity 3", "screen 1", "screen 2"}), Sent());
  EXPECT_TRUE(Queued(0, 0));
  EXPECT_FALSE(Exists("s1.jpg"));
  EXPECT_FALSE(Exists("s2.jpg"));
  log.Stop();
  EXPECT_EQ(6u, log.Count("Lock Check"));  // once per post, once when all is sent
  EXPECT_EQ(1u, log.Count("Condition Triggered"));
  EXPECT_EQ(1u, log.Count("Uploading Screen Data:s2.jpg"));
}

TEST_F(Upload, RejectedItemsAreDroppedAndTheirFilesDeleted) {
  fake_.Enqueue("/activities", Status(400, "bad record"));
  coretest::LogCapture log;
  PostActivity(42, 1);
  PostActivity(42, 2);
  PostScreen("empty.jpg", "");  // an empty file is sent with length 0; the server refuses it
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  // A 400 drops activity 1 instead of retrying it, so activity 2 goes out once behind it; the
  // empty file goes as "screen 0" and the fake server answers it with 422.
  EXPECT_EQ((Strings{"activity 1", "activity 2", "screen 0"}), Sent());
  EXPECT_TRUE(Queued(0, 0));
  EXPECT_FALSE(Exists("empty.jpg"));
  log.Stop();
  EXPECT_EQ(1u, log.Count("Error uploading data: 400 : bad record"));
  EXPECT_EQ(1u, log.Count("Error uploading data: 422 : "));
  // Each refusal raises one event with its status, and neither item is queued again.
  EXPECT_EQ((Strings{"error 400", "error 422"}), Events());
}

TEST_F(Upload, UnauthorizedSignsOutAndKeepsTheItemForTheNextSignIn) {
  fake_.Enqueue("/screens", Status(401, "expired"));
  coretest::LogCapture log;
  PostScreen("kept.jpg");
  PostScreen("later.jpg");
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  // The 401 stops the thread after one request: the other screen is never tried, the token is
  // cleared, and the refused file stays on disk.
  EXPECT_EQ((Strings{"screen 10"}), Sent());
  EXPECT_TRUE(Peer::Paused(*backend_));
  EXPECT_EQ("", server_.APIToken());
  EXPECT_TRUE(Exists("kept.jpg"));
  EXPECT_EQ((Strings{"projects [] active 0", "project 0", "user 0", "authenticate 401"}),
            Events());
  EXPECT_EQ(1u, log.Count("Unauthorized: 401 : expired"));

  PostActivity(42, 7);
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ(1u, fake_.RequestCount());  // paused

  server_.SetAPIToken("usertoken1");
  Peer::SetAccount(*backend_, 1);
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  // After sign-in, activity 7 goes ahead of both held screens, because activities come first even
  // over items that waited longer.
  EXPECT_EQ((Strings{"screen 10", "activity 7", "screen 10", "screen 10"}), Sent());
  EXPECT_FALSE(Exists("kept.jpg"));
  EXPECT_TRUE(Queued(0, 0));
}

TEST_F(Upload, TransportFailuresAreRetriedWithAGrowingPauseResetBySuccess) {
  // Activity 1 is dropped twelve times, then accepted on the thirteenth try; activity 2 is dropped
  // once and accepted on its second try, giving thirteen pauses in all.
  for (int i = 0; i < 12; ++i) fake_.Enqueue("/activities", Dropped());
  fake_.Enqueue("/activities", Status(201, "{}"));
  fake_.Enqueue("/activities", Dropped());
  coretest::LogCapture log;
  PostActivity(42, 1);
  PostActivity(42, 2);
  PostScreen("behind.jpg");
  Peer::Resume(*backend_);

  const std::vector<time_duration> pauses = Pauses(16);
  ASSERT_EQ(13u, pauses.size());
  // Each pause is drawn below a ceiling that doubles (RetryPauseTest has the draws' spread).
  const int64_t ceilings[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 1};
  bool jittered = false;
  // The ceiling doubles from 1 s to 256 s, then stays at 300 s, since 512 would pass that cap; the
  // thirteenth pause comes after a success, so its ceiling is back to 1 s.
  for (size_t i = 0; i < pauses.size(); ++i) {
    const int64_t ceiling_ms = ceilings[i] * 1000;
    EXPECT_LE(pauses[i].total_milliseconds(), ceiling_ms) << i;
    EXPECT_GT(pauses[i].total_milliseconds(), 0) << i;
    // At least one draw must fall below its ceiling; pauses equal to the bare ceilings would fail
    // this.
    jittered = jittered || pauses[i].total_milliseconds() != ceiling_ms;
  }
  EXPECT_TRUE(jittered);
  // The item stayed at the head and the order was kept.
  const Strings sent = Sent();
  // Twelve failed tries and one accepted try of activity 1, two tries of activity 2 and one screen
  // make 16 requests.
  ASSERT_EQ(16u, sent.size());
  EXPECT_EQ(Strings(12, "activity 1"), Strings(sent.begin(), sent.begin() + 12));
  EXPECT_EQ((Strings{"activity 1", "activity 2", "activity 2", "screen 10"}),
            Strings(sent.begin() + 12, sent.end()));
  EXPECT_TRUE(Queued(0, 0));
  log.Stop();
  EXPECT_EQ(13u, log.Count("Network Error: "));
  // Each transport failure raises one event, and the accepted replies raise none.
  EXPECT_EQ(13u, Events().size());
}

TEST_F(Upload, SignInEndsARetryPause) {
  for (int i = 0; i < 3; ++i) fake_.Enqueue("/activities", Dropped());
  PostActivity(42, 1);
  Peer::Resume(*backend_);
  Pauses(3);
  // After three drops, the fourth try waits on a single deadline.
  ASSERT_EQ(1u, clock_->Deadlines().size());
  const auto now = clock_->Now();
  // A sign-in ends that pause at once: the try goes out with the clock unchanged, as the fourth
  // request.
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ(now, clock_->Now());
  EXPECT_EQ(4u, fake_.RequestCount());
  EXPECT_TRUE(Queued(0, 0));
}

TEST_F(Upload, ShutdownEndsARetryingThreadAndTheItemStays) {
  fake_.SetReply("/activities", Dropped());
  PostActivity(42, 1);
  Peer::Resume(*backend_);
  Pauses(4);
  coretest::LogCapture log;
  // Destroying the back end during a retry pause ends the thread with no further request.
  backend_.reset();
  log.Stop();
  EXPECT_EQ(4u, fake_.RequestCount());
  Strings network;
  for (const auto& r : log.Stop()) {
    // Only records from the network thread are kept, so its lone line shows it was interrupted
    // without logging a stop or an error.
    if (r.thread == "network") network.push_back(r.text);
  }
  EXPECT_EQ((Strings{"Thread Interrupt"}), network);
}

TEST_F(Upload, AcceptedButUnreadableRepliesAndUndeletableFilesDoNotStopTheThread) {
  fake_.Enqueue("/activities", Status(200, "not json"));
  fake_.Enqueue("/screens", Status(201, "{}"));
  platform_->SetDeleteFailure(true);
  coretest::LogCapture log;
  PostActivity(42, 1);
  PostActivity(42, 2);
  PostScreen("stuck.jpg");
  // A null content leaves no file to read, so this screen is dropped without any request.
  PostScreen("missing.jpg", nullptr);
  PostScreen("next.jpg", "next");
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  // A 200 whose body is not JSON still counts as accepted, so activity 2 follows it; missing.jpg
  // is absent and next.jpg goes as "screen 4".
  EXPECT_EQ((Strings{"activity 1", "activity 2", "screen 10", "screen 4"}), Sent());
  EXPECT_TRUE(Queued(0, 0));
  // The failed deletion leaves the file behind, but its item is not queued again.
  EXPECT_TRUE(Exists("stuck.jpg"));

  platform_->SetDeleteFailure(false);
  // A post after those failures is still sent, which shows the thread kept running.
  PostActivity(43, 3);
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 1", "activity 2", "screen 10", "screen 4", "activity 3"}), Sent());
  log.Stop();
  EXPECT_EQ(1u, log.Count("Upload accepted with an unreadable reply: "));
  EXPECT_EQ(3u, log.Count("Failed to delete screenshot file "));
  EXPECT_EQ(1u, log.Count("Screenshot file cannot be read, dropping it: missing.jpg"));
  EXPECT_EQ(0u, log.Count("Thread Stop"));
}

}  // namespace
