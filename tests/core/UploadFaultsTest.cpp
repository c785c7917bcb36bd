// Replies that must not cost an item: a server that is down, busy or redirecting is a
// transport failure, kept at the head with the growing pause (or the server's Retry-After),
// while a reply that judged the item drops it.
#include "backend/Vantrell/Backoff.hpp"
#include "tests/core/UploadFixture.hpp"

namespace {

using coretest::Peer;
using coretest::Status;
using coretest::Upload;
using Strings = std::vector<std::string>;
using Reply = Testing::FakeApiServer::Reply;

TEST_F(Upload, ServerTroubleKeepsTheItemAndPausesWhileJudgedRepliesDropIt) {
  struct Case {
    int status;
    bool kept;
  };
  const Case cases[] = {{500, true}, {502, true}, {503, true}, {504, true}, {599, true},
                        {408, true}, {429, true}, {301, true}, {302, true}, {307, true},
                        {400, false}, {404, false}, {409, false}, {410, false}, {413, false},
                        {422, false}, {418, false}};
  Peer::Resume(*backend_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.ClearRequests();
    fake_.Enqueue("/activities", Status(c.status, "{}"));
    PostActivity(42, static_cast<unsigned short>(c.status));
    ASSERT_TRUE(clock_->Settle());
    if (c.kept) {
      // Still at the head and waiting out a pause; nothing was deleted.
      EXPECT_EQ(1u, fake_.RequestCount());
      ASSERT_TRUE(Queued(1, 0));
      ASSERT_EQ(1u, clock_->Deadlines().size());
      ASSERT_TRUE(clock_->AdvanceToNextDeadline());
      ASSERT_TRUE(clock_->Settle());
      EXPECT_EQ((Strings{"activity " + std::to_string(c.status),
                         "activity " + std::to_string(c.status)}),
                Sent());
    } else {
      EXPECT_EQ((Strings{"activity " + std::to_string(c.status)}), Sent());
      EXPECT_TRUE(clock_->Deadlines().empty());
    }
    EXPECT_TRUE(Queued(0, 0));
  }
}

TEST_F(Upload, AnOutageLosesNothingAndThePauseGrows) {
  for (int i = 0; i < 6; ++i) fake_.Enqueue("/screens", Status(503, "down"));
  PostScreen("a.jpg", "a");
  PostScreen("b.jpg", "bb");
  PostActivity(42, 1);
  Peer::Resume(*backend_);
  const std::vector<boost::posix_time::time_duration> pauses = Pauses(9);
  ASSERT_EQ(6u, pauses.size());
  const int64_t ceilings[] = {1, 2, 4, 8, 16, 32};
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_LE(pauses[i].total_milliseconds(), ceilings[i] * 1000) << i;
    EXPECT_GT(pauses[i].total_milliseconds(), 0) << i;
  }
  EXPECT_EQ((Strings{"activity 1", "screen 1", "screen 1", "screen 1", "screen 1", "screen 1",
                     "screen 1", "screen 1", "screen 2"}),
            Sent());
  EXPECT_TRUE(Queued(0, 0));
  EXPECT_FALSE(Exists("a.jpg"));
}

TEST_F(Upload, ARecordQueuedWhileAScreenshotIsRetriedGoesBeforeIt) {
  for (int i = 0; i < 3; ++i) fake_.Enqueue("/screens", coretest::Dropped());
  Peer::Resume(*backend_);
  PostScreen("a.jpg", "a");
  ASSERT_EQ(1u, fake_.RequestCount());
  PostActivity(42, 7);
  // The record waits out the screenshot's pause, then goes first, while the screenshot keeps
  // failing at the head of its own queue.
  Pauses(5);
  EXPECT_EQ((Strings{"screen 1", "activity 7", "screen 1", "screen 1", "screen 1"}), Sent());
  EXPECT_TRUE(Queued(0, 0));
}

TEST_F(Upload, RetryAfterSecondsSetThePauseWithinTheCap) {
  // The server's wait (at most the cap) is a floor with up to half of it again on top, over
  // the growing pause, which starts at up to 1 s.
  struct Case {
    const char* header;
    int64_t low_ms, high_ms;
  };
  const Case cases[] = {{"7", 7000, 10500}, {"86400", 300000, 450000}, {"0", 1, 1000},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", 1, 1000}};
  Peer::Resume(*backend_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Reply busy = Status(429, "slow down");
    busy.headers = {{"Retry-After", c.header}};
    fake_.Enqueue("/activities", busy);
    PostActivity(42, 5);
    ASSERT_TRUE(clock_->Settle());
    const auto deadlines = clock_->Deadlines();
    ASSERT_EQ(1u, deadlines.size());
    const int64_t pause = (deadlines.front() - clock_->Now()).total_milliseconds();
    EXPECT_GE(pause, c.low_ms);
    EXPECT_LE(pause, c.high_ms);
    EXPECT_TRUE(Queued(1, 0));
    ASSERT_TRUE(clock_->AdvanceToNextDeadline());
    ASSERT_TRUE(clock_->Settle());
    EXPECT_TRUE(Queued(0, 0));
  }
}

// Many clients that lost the server together must not come back in waves: each pause is
// drawn over the whole span below its ceiling, and a server's Retry-After is a floor with up to
// half of it again on top, so that the clients it told do not return in the same second.
TEST(RetryPauseDraws, CoverTheWholePauseAndStayAboveTheServersWait) {
  struct Case {
    const char* name;
    int failures_before;   // pauses drawn and thrown away first
    int64_t server_seconds;  // -1: no Retry-After
    int64_t low_ms, high_ms;
  };
  const Case cases[] = {{"first", 0, -1, 1, 1000},
                        {"fourth", 3, -1, 1, 8000},
                        {"capped", 20, -1, 1, 300000},
                        {"retry-after 120", 0, 120, 120000, 180000},
                        {"retry-after past the cap", 0, 3600, 300000, 450000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t least = c.high_ms, most = c.low_ms;
    for (int i = 0; i < 2000; ++i) {
      Vantrell::RetryPause pause;
      for (int k = 0; k < c.failures_before; ++k) pause.Next();
      const int64_t ms = pause.Next(c.server_seconds).total_milliseconds();
      ASSERT_GE(ms, c.low_ms);
      ASSERT_LE(ms, c.high_ms);
      least = std::min(least, ms);
      most = std::max(most, ms);
    }
    // 2000 uniform draws leave no tenth of the span at either end empty.
    const int64_t tenth = (c.high_ms - c.low_ms) / 10;
    EXPECT_LT(least, c.low_ms + tenth);
    EXPECT_GT(most, c.high_ms - tenth);
  }
}

}  // namespace

namespace {

// The pause after a failure lasts its span on the steady clock, whatever the wall clock does
// meanwhile: set back, it does not hold uploads back for the hour; set forward, it does not
// cut the pause short.
TEST_F(Upload, ARetryPauseRunsOnTheSteadyClockWhenTheWallClockIsSet) {
  const struct {
    const char* name;
    boost::posix_time::time_duration step;
  } cases[] = {{"set back one hour", -boost::posix_time::hours(1)},
               {"set forward one hour", boost::posix_time::hours(1)}};
  Peer::Resume(*backend_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    fake_.Enqueue("/activities", Status(503, "down"));
    PostActivity(42, 7);
    ASSERT_EQ(1u, fake_.RequestCount());
    ASSERT_EQ(1u, clock_->Deadlines().size());
    // The pause is drawn at random; it must end when it is due on the steady clock, neither
    // an hour late nor at once.
    const boost::posix_time::time_duration pause = clock_->Deadlines().front() - clock_->Now();
    clock_->StepWallClock(c.step);
    ASSERT_TRUE(clock_->Advance(pause - boost::posix_time::milliseconds(1)));
    EXPECT_EQ(1u, fake_.RequestCount());
    ASSERT_TRUE(clock_->Advance(boost::posix_time::milliseconds(2)));
    EXPECT_EQ((Strings{"activity 7", "activity 7"}), Sent());
    EXPECT_TRUE(Queued(0, 0));
  }
}

}  // namespace
