// The spread of idle uploads: items queued while the network thread was idle go out after a
// random delay within the installation's window, so that clients whose clocks agree do not
// reach the server in the same second; 0 sends them at once, and what the user waits for
// (the end of a run, a quit, a sign-in) goes at once.
#include <algorithm>

#include "tests/core/UploadFixture.hpp"

namespace {

using boost::posix_time::seconds;
using coretest::Peer;
using coretest::Upload;
using Strings = std::vector<std::string>;

class SpreadUpload : public Upload {
 protected:
  SpreadUpload() { spread_s_ = 60; }
};

TEST_F(SpreadUpload, IdleItemsGoOutWithinTheWindowAndLaterOnesJoinThem) {
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  std::vector<int64_t> delays_ms;
  for (unsigned short i = 1; i <= 20; ++i) {
    const size_t before = fake_.RequestCount();
    PostActivity(42, i);
    const auto deadlines = clock_->Deadlines();
    size_t sent = 1;
    int64_t delay_ms = 0;
    if (!deadlines.empty()) {  // a draw of 0 sends at once
      ASSERT_EQ(1u, deadlines.size());
      delay_ms = (deadlines.front() - clock_->Now()).total_milliseconds();
      EXPECT_LE(delay_ms, 60000);
      EXPECT_EQ(before, fake_.RequestCount());
      // Queued during the delay: it goes with the first, with no delay of its own.
      PostActivity(43, static_cast<unsigned short>(100 + i));
      EXPECT_EQ(deadlines, clock_->Deadlines());
      ASSERT_TRUE(clock_->AdvanceToNextDeadline());
      ASSERT_TRUE(clock_->Settle());
      sent = 2;
    }
    EXPECT_EQ(before + sent, fake_.RequestCount());
    EXPECT_TRUE(clock_->Deadlines().empty());
    delays_ms.push_back(delay_ms);
  }
  const auto range = std::minmax_element(delays_ms.begin(), delays_ms.end());
  // Twenty uniform draws over a minute leave far more than 20 s between the least and most.
  EXPECT_GT(*range.second - *range.first, 20000);
  EXPECT_TRUE(Queued(0, 0));
}

TEST_F(Upload, AZeroSpreadSendsIdleItemsAtOnce) {
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  PostActivity(42, 3);
  EXPECT_EQ((Strings{"activity 3"}), Sent());
  EXPECT_TRUE(clock_->Deadlines().empty());
}

// Stop working: the run's last record and screenshot go without the spread.
TEST_F(SpreadUpload, TheEndOfARunIsSentAtOnce) {
  StartCapture();
  Peer::Resume(*backend_);
  backend_->StartTracking(42);
  ASSERT_TRUE(clock_->Advance(seconds(20)));
  const auto stopped_at = clock_->Now();
  backend_->StopTracking();
  ASSERT_TRUE(coretest::WaitUntil([&] { return clock_->Settle() && fake_.RequestCount() >= 2; }));
  EXPECT_EQ(stopped_at, clock_->Now());
  // The record comes through the spool writer, the screenshot from the capture thread: either
  // may be queued first.
  Strings sent = Sent();
  std::sort(sent.begin(), sent.end());
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(0u, sent[0].rfind("activity ", 0));
  EXPECT_EQ(0u, sent[1].rfind("screen ", 0));
  EXPECT_TRUE(Queued(0, 0));
}

TEST_F(SpreadUpload, AQuitSendsWhatWaitsOutTheSpreadAtOnce) {
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  PostActivity(42, 4);
  if (clock_->Deadlines().empty()) GTEST_SKIP() << "a draw of 0 sent it at once";
  EXPECT_EQ(0u, fake_.RequestCount());
  backend_.reset();
  EXPECT_EQ((Strings{"activity 4"}), Sent());
}

// A sign-out holds the waiting items; the next sign-in sends them at once.
TEST_F(SpreadUpload, ASignInSendsAtOnceWhatASignOutHeld) {
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  PostActivity(42, 5);
  if (clock_->Deadlines().empty()) GTEST_SKIP() << "a draw of 0 sent it at once";
  Peer::Suspend(*backend_);
  Peer::Notify(*backend_);
  ASSERT_TRUE(clock_->Settle());
  EXPECT_TRUE(clock_->Deadlines().empty());
  EXPECT_EQ(0u, fake_.RequestCount());
  const auto now = clock_->Now();
  Peer::Resume(*backend_);
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 5"}), Sent());
  EXPECT_EQ(now, clock_->Now());
}

}  // namespace
