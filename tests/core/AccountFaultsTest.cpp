// Whose items go out: those of the current sign-in at once, whatever its user details do;
// details that failed are asked for again, details of an earlier sign-in are discarded, and an
// item of an earlier sign-in waits for the user id of the sign-in it was recorded under, never
// taking the next one's, and the user is told; a screenshot name that became a link is not sent.
#include "tests/core/DurabilityFixture.hpp"

namespace {

using namespace durabilitytest;
using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::seconds;

class AccountFaults : public Durability {
 protected:
  // A start whose sign-in may still wait for its user details: only the project list and the
  // version check are awaited.
  void StartWaiting() {
    platform_ = std::make_shared<Testing::FakePlatform>(storage_);
    Vantrell::Backend::Startup(platform_);
    ASSERT_TRUE(platform_->RunUntil([&] {
      return platform_->Count(Kind::ProjectListUpdated) >= 1 && clock_->Running() == 0;
    }));
  }
  size_t Asked(const Testing::FakeApiServer& server) {
    size_t count = 0;
    for (const auto& request : server.Requests()) count += request.path == "/api/v1/auth/info";
    return count;
  }
  boost::posix_time::time_duration FirstPause() {
    const auto deadlines = clock_->Deadlines();
    return deadlines.empty() ? boost::posix_time::hours(1000) : deadlines.front() - clock_->Now();
  }
};

// The sign-in key keeps the items from every other account, so the current sign-in's own
// items never wait for its user details.
TEST_F(AccountFaults, FailedUserDetailsAreAskedAgainWhileTheSignInsOwnItemsGo) {
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"server error", coretest::Status(500, "{}")},
      {"unavailable", coretest::Status(503, "down")},
      {"not json", coretest::Status(200, "<html>hello</html>")},
      {"no id", coretest::Status(200, "{\"name\":\"a\",\"email\":\"a@example.org\"}")},
      {"id 0", coretest::Status(200, "{\"id\":0,\"name\":\"a\"}")},
      {"connection lost", Dropped()},
  };
  unsigned short tracked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_.ClearRequests();
    a_.Enqueue("/auth/info", c.reply);
    coretest::LogCapture log;
    StartWaiting();
    PostActivity(++tracked);
    ASSERT_TRUE(Delivered(a_, 1));
    EXPECT_EQ((Strings{"activity " + std::to_string(tracked)}), Sent(a_));
    EXPECT_EQ(1u, Asked(a_));
    // Asked again after the first pause of the uploads.
    EXPECT_LE(FirstPause(), seconds(1));
    ASSERT_TRUE(clock_->AdvanceToNextDeadline());
    ASSERT_TRUE(SignedIn(1));
    EXPECT_EQ(2u, Asked(a_));
    EXPECT_EQ(1u, Peer::User(Back()).user_id);
    Vantrell::Backend::Shutdown();
    size_t errors = 0;
    for (const auto& record : log.Stop()) {
      errors += record.severity == "ERROR" && record.thread == "performCallback[RefreshUserInfo]";
    }
    EXPECT_EQ(1u, errors) << log.Raw();
  }
}

// A server whose user details never carry a plain numeric id, or never come, still takes
// the uploads of the sign-in, hours on.
TEST_F(AccountFaults, AServerWithoutUserIdsTakesTheUploadsForGood) {
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"no id", coretest::Status(200, "{\"name\":\"a\",\"email\":\"a@example.org\"}")},
      {"id as text", coretest::Status(200, "{\"id\":\"u-17\",\"name\":\"a\"}")},
      {"id as a fraction", coretest::Status(200, "{\"id\":1.5,\"name\":\"a\"}")},
      {"failing", coretest::Status(500, "{}")},
  };
  unsigned short tracked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_.ClearRequests();
    a_.SetReply("/auth/info", c.reply);
    StartWaiting();
    PostActivity(++tracked);
    ASSERT_TRUE(Delivered(a_, 1));
    ASSERT_TRUE(clock_->Advance(boost::posix_time::hours(2)));
    PostActivity(++tracked);
    ASSERT_TRUE(Delivered(a_, 2));
    EXPECT_EQ((Strings{"activity " + std::to_string(tracked - 1),
                       "activity " + std::to_string(tracked)}),
              Sent(a_));
    EXPECT_GT(Asked(a_), 2u);
    EXPECT_EQ(0u, platform_->Count(Kind::NeedsAuthentication));
    Vantrell::Backend::Shutdown();
    a_.ClearReplies();
  }
}

TEST_F(AccountFaults, TheDetailsPauseGrowsAndARejectedTokenEndsTheAsking) {
  for (int i = 0; i < 3; ++i) a_.Enqueue("/auth/info", coretest::Status(503, "down"));
  StartWaiting();
  for (int64_t ceiling : {1, 2, 4}) {
    EXPECT_LE(FirstPause(), seconds(ceiling)) << ceiling;
    ASSERT_TRUE(clock_->AdvanceToNextDeadline());
    ASSERT_TRUE(clock_->Settle());
  }
  ASSERT_TRUE(SignedIn(1));
  EXPECT_EQ(4u, Asked(a_));
  Vantrell::Backend::Shutdown();

  a_.ClearRequests();
  a_.Enqueue("/auth/info", coretest::Status(401, "revoked"));
  StartWaiting();
  ASSERT_TRUE(platform_->RunUntil([&] { return platform_->Count(Kind::NeedsAuthentication) >= 1; }));
  ASSERT_TRUE(clock_->Advance(minutes(30)));
  EXPECT_EQ(1u, Asked(a_));
}

TEST_F(AccountFaults, AServerErrorOnTheProjectListKeepsItsRefreshGoing) {
  a_.Enqueue("/projects", coretest::Status(503, "down"));
  platform_ = std::make_shared<Testing::FakePlatform>(storage_);
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(platform_->RunUntil([&] {
    return platform_->Count(Kind::UserInfoUpdated) >= 1 && clock_->Running() == 0;
  }));
  EXPECT_EQ(0u, platform_->Count(Kind::ProjectListUpdated));
  ASSERT_TRUE(clock_->Advance(minutes(10)));
  ASSERT_TRUE(platform_->RunUntil([&] { return platform_->Count(Kind::ProjectListUpdated) >= 1; }));
}

TEST_F(AccountFaults, SlowDetailsOfAnEarlierSignInAreDiscarded) {
  Testing::FakeApiServer b{coretest::kClientToken, coretest::kClientSecret, MakeAccount(2, "b")};
  Reply slow = coretest::Status(200, "{\"id\":1,\"name\":\"a\",\"email\":\"a@example.org\"}");
  slow.delay = std::chrono::milliseconds(1500);
  a_.Enqueue("/auth/info", slow);
  // A's own item may be tried under A's sign-in at once; A does not take it.
  Offline(a_);
  platform_ = std::make_shared<Testing::FakePlatform>(storage_);
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(a_.WaitForRequests(1, std::chrono::seconds(20)));
  ASSERT_TRUE(coretest::WaitUntil([&] { return Asked(a_) == 1; }));
  // Recorded under A's sign-in, without waiting for the details in flight.
  Vantrell::Backend::ActivityData record;
  record.project_id = 42;
  record.start = T("2013-01-24 10:00:00");
  record.reading.tracked = 1;
  Peer::Post(Back(), record);

  Back().Logout();
  Back().SetEndPoint(b.BaseUrl());
  Back().Login("b@example.org", "b-password");
  // B's details, and then A's late ones, have arrived.
  ASSERT_TRUE(platform_->RunUntil([&] {
    return Asked(b) == 1 && clock_->Running() == 0 && platform_->Count(Kind::UserInfoUpdated) >= 1;
  }));
  ASSERT_TRUE(platform_->RunUntil([&] { return clock_->Settle() && clock_->Running() == 0; }));
  EXPECT_EQ(2u, Peer::User(Back()).user_id);
  PostActivity(2);
  ASSERT_TRUE(Delivered(b, 1));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 2"}), Sent(b));
  for (const auto& request : a_.Requests()) {
    if (request.path == "/api/v1/activities") {
      EXPECT_EQ("token-a", request.auth_token);
    }
  }
  const auto waiting = Peer::ActivityQueue(Back());
  ASSERT_EQ(1u, waiting.size());
  EXPECT_EQ(1, waiting[0].reading.tracked);
  EXPECT_EQ(0u, waiting[0].account);
}

TEST_F(AccountFaults, ItemsOfASignInWithoutItsDetailsWaitForItAndNeverGoToTheNext) {
  Testing::FakeApiServer b{coretest::kClientToken, coretest::kClientSecret, MakeAccount(2, "b")};
  a_.SetReply("/auth/info", coretest::Status(503, "down"));
  Offline(a_);
  StartWaiting();
  PostActivity(1);
  PostScreen(1, "a1");

  Back().Logout();
  Back().SetEndPoint(b.BaseUrl());
  Back().Login("b@example.org", "b-password");
  ASSERT_TRUE(SignedIn(1));
  PostActivity(2);
  ASSERT_TRUE(Delivered(b, 1));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 2"}), Sent(b));
  // The user hears of them once in the run: how many, and since when.
  platform_->RunPosted();
  Strings told;
  for (const auto& event : platform_->Events()) {
    if (event.kind == Kind::GenericError && event.error_message.find("another sign-in") !=
                                                std::string::npos) {
      told.push_back(event.error_message);
      // A notice is what the user interface shows; any other generic error stays in the log.
      EXPECT_TRUE(event.notice);
    }
  }
  EXPECT_EQ((Strings{"2 items recorded since 2013-Jan-24 10:00:00 UTC under another sign-in "
                     "wait for that sign-in. They are kept, and are not sent to this account."}),
            told);
  Back().Logout();
  Back().Login("b@example.org", "b-password");
  ASSERT_TRUE(SignedIn(2));
  platform_->RunPosted();
  size_t told_again = 0;
  for (const auto& event : platform_->Events()) {
    told_again += event.error_message.find("another sign-in") != std::string::npos;
  }
  EXPECT_EQ(1u, told_again);
  Vantrell::Backend::Shutdown();

  // The spool names the sign-in by a digest, never by its token.
  std::ifstream in((storage_ / Vantrell::Spool::FileName).string(), std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::ifstream wal((storage_ / (std::string(Vantrell::Spool::FileName) + "-wal")).string(),
                    std::ios::binary);
  bytes += std::string(std::istreambuf_iterator<char>(wal), {});
  EXPECT_EQ(std::string::npos, bytes.find("token-a"));
  EXPECT_EQ(std::string::npos, bytes.find("token-b"));
  {
    Vantrell::Spool spool(storage_);
    const auto rows = spool.LoadActivities();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(0u, rows[0].account);
    EXPECT_FALSE(rows[0].signin.empty());
  }

  // A's sign-in comes back: its items go to A, none to B.
  a_.ClearReplies();
  a_.ClearRequests();
  Start();
  ASSERT_TRUE(Delivered(a_, 2));
  EXPECT_EQ((Strings{"activity 1", "screen a1"}), Sent(a_));
  EXPECT_EQ((Strings{"activity 2"}), Sent(b));
  EXPECT_EQ(0u, Jpegs());
}

// The user id carries items across sign-ins of one account: those of an earlier token wait
// until the new sign-in's details name the same account, while the new sign-in's own go at once.
TEST_F(AccountFaults, TheSameAccountBackWithANewTokenTakesTheOldTokensItemsOnceItsIdMatches) {
  Testing::FakeApiServer::Account same = MakeAccount(1, "a");
  same.more_tokens = {"token-a2"};
  Testing::FakeApiServer a{coretest::kClientToken, coretest::kClientSecret, same};
  coretest::WriteInstallation(folder_.path, a.BaseUrl());
  Start();
  Offline(a);
  PostActivity(1);
  PostScreen(1, "old");
  Vantrell::Backend::Shutdown();

  a.ClearReplies();
  a.ClearRequests();
  a.Enqueue("/auth/info", coretest::Status(503, "down"));
  StoredToken("token-a2");
  StartWaiting();
  PostActivity(2);
  ASSERT_TRUE(Delivered(a, 1));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 2"}), Sent(a));
  EXPECT_EQ(0u, platform_->Count(Kind::UserInfoUpdated));

  ASSERT_TRUE(clock_->AdvanceToNextDeadline());
  ASSERT_TRUE(Delivered(a, 3));
  EXPECT_EQ((Strings{"activity 2", "activity 1", "screen old"}), Sent(a));
  for (const auto& request : a.Requests()) {
    if (request.path == "/api/v1/activities" || request.path == "/api/v1/screens") {
      EXPECT_EQ("token-a2", request.auth_token);
    }
  }
  EXPECT_EQ(0u, Jpegs());
  // Nothing waited for a sign-in that is not the current one.
  for (const auto& event : platform_->Events()) {
    EXPECT_EQ(std::string::npos, event.error_message.find("another sign-in"));
  }
}

TEST_F(AccountFaults, AScreenshotThatBecameALinkIsNotSent) {
  Start();
  Offline(a_);
  const std::string name = PostScreen(1, "mine");
  Vantrell::Backend::Shutdown();
  std::ofstream((folder_.path / "secret.txt").string()) << "someone else's file";
  fs::remove(storage_ / name);
  fs::create_symlink(folder_.path / "secret.txt", storage_ / name);

  a_.ClearReplies();
  a_.ClearRequests();
  coretest::LogCapture log;
  Start();
  PostActivity(7);
  ASSERT_TRUE(Delivered(a_, 1));
  ASSERT_TRUE(platform_->RunUntil([&] { return Peer::ScreenQueue(Back()).empty(); }));
  EXPECT_EQ((Strings{"activity 7"}), Sent(a_));
  EXPECT_EQ(1u, log.Count("Screenshot file cannot be read, dropping it: " + name));
  EXPECT_TRUE(fs::exists(folder_.path / "secret.txt"));
}

}  // namespace
