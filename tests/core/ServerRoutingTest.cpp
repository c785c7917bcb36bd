// An account is a user id on one server: what was recorded on server A never goes to server B,
// even when B's account has the same user id, and goes to A when A is signed in again; rows an
// older client kept without their server go out only where their sign-in's key proves they
// came from.
#include "backend/Vantrell/Server.hpp"
#include "tests/core/DurabilityFixture.hpp"
#include "tests/core/SpoolSql.hpp"

namespace {

using namespace durabilitytest;

class ServerRouting : public Durability {
 protected:
  // B's account has A's user id.
  Testing::FakeApiServer b_{coretest::kClientToken, coretest::kClientSecret, MakeAccount(1, "b")};

  // Signs in as B on its server, the installation file pointed at it by a restart or the
  // server changed in the running client.
  void SignInAsB(bool restart) {
    if (restart) {
      Vantrell::Backend::Shutdown();
      coretest::WriteInstallation(folder_.path, b_.BaseUrl());
      StoredToken("token-b");
      Start();
      return;
    }
    Back().Logout();
    Back().SetEndPoint(b_.BaseUrl());
    Back().Login("b@example.org", "b-password");
    ASSERT_TRUE(platform_->RunUntil([&] {
      return clock_->Settle() && clock_->Running() == 0 && Peer::User(Back()).user_id == 1 &&
             Vantrell::Server::Instance().EndPoint() == b_.BaseUrl();
    }));
  }
  // B's own item goes to B, and B is given nothing else.
  void BGetsOnlyItsOwn() {
    PostActivity(7);
    ASSERT_TRUE(Delivered(b_, 1));
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"activity 7"}), Sent(b_));
  }
  void SignInAsAAgain() {
    a_.ClearReplies();
    a_.ClearRequests();
    Back().Logout();
    Back().SetEndPoint(a_.BaseUrl());
    Back().Login("a@example.org", "a-password");
  }
};

TEST_F(ServerRouting, ItemsRecordedOnOneServerNeverGoToAnotherWhoseAccountHasTheSameUserId) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "B after a quit and a start pointed at B" : "B in the same run");
    coretest::WriteInstallation(folder_.path, a_.BaseUrl());
    StoredToken("token-a");
    Start();
    Offline(a_);
    PostActivity(8);
    PostScreen(1, "shot of a");
    SignInAsB(restart);
    BGetsOnlyItsOwn();
    EXPECT_EQ(1u, Peer::ActivityQueue(Back()).size());
    EXPECT_EQ(1u, Peer::ScreenQueue(Back()).size());

    SignInAsAAgain();
    ASSERT_TRUE(Delivered(a_, 2));
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"activity 8", "screen shot of a"}), Sent(a_));
    EXPECT_EQ((Strings{"activity 7"}), Sent(b_));
    EXPECT_EQ(0u, Jpegs());
    Vantrell::Backend::Shutdown();
    a_.ClearRequests();
    b_.ClearRequests();
  }
}

// Rows of the previous layout carry their sign-in's key, a digest of server and token, but no
// server. They go out under that key (A's server with A's token), never by the user id alone;
// and when the stored token's key names them, they are known to be A's and go with A's next
// token.
TEST_F(ServerRouting, RowsOfThePreviousLayoutGoOnlyWhereTheirSignInKeyProvesTheyCameFrom) {
  Testing::FakeApiServer::Account a2 = MakeAccount(1, "a");
  a2.more_tokens = {"token-a2"};
  Testing::FakeApiServer a{coretest::kClientToken, coretest::kClientSecret, a2};
  const std::string a_key = Vantrell::Server::SignInKey(a.BaseUrl(), "token-a");
  const std::string layout3 =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE activity (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
      " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
      " overall INTEGER NOT NULL, account INTEGER NOT NULL, signin TEXT NOT NULL DEFAULT '');"
      "CREATE TABLE screen (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, time_slot INTEGER,"
      " recorded_at INTEGER, display INTEGER NOT NULL, width INTEGER NOT NULL,"
      " height INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL,"
      " filename TEXT NOT NULL, file_size INTEGER NOT NULL, account INTEGER NOT NULL,"
      " signin TEXT NOT NULL DEFAULT '');"
      "CREATE TABLE running (id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
      " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
      " overall INTEGER NOT NULL, account INTEGER NOT NULL, signin TEXT NOT NULL DEFAULT '');"
      "PRAGMA user_version = 3;"
      "INSERT INTO activity VALUES (1, 42, 1359021600, 8, 1, 2, 3, 1, '" + a_key + "');"
      "INSERT INTO screen VALUES (1, 42, 1359021600, 1359021601, 0, 16, 8, 0, 0, '" +
      ScreenName(1) + "', 9, 1, '" + a_key + "');"
      "INSERT INTO running VALUES (1, 42, 1359022200, 6, 0, 1, 1, 1, '" + a_key + "');";
  auto plant = [&] {
    fs::create_directories(storage_);
    std::ofstream((storage_ / ScreenName(1)).string(), std::ios::binary) << "old shot";
    coretest::Sql(storage_ / Vantrell::Spool::FileName, layout3);
  };

  {
    SCOPED_TRACE("B with the same user id, then A with the rows' own token");
    plant();
    coretest::WriteInstallation(folder_.path, b_.BaseUrl());
    StoredToken("token-b");
    Start();
    BGetsOnlyItsOwn();
    EXPECT_EQ(2u, Peer::ActivityQueue(Back()).size());
    EXPECT_EQ(1u, Peer::ScreenQueue(Back()).size());
    Back().Logout();
    Back().SetEndPoint(a.BaseUrl());
    Vantrell::Server::Instance().SetAPIToken("token-a");
    Back().Login();
    ASSERT_TRUE(Delivered(a, 3));
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"activity 8", "activity 6", "screen old shot"}), Sent(a));
    EXPECT_EQ((Strings{"activity 7"}), Sent(b_));
    Vantrell::Backend::Shutdown();
  }
  fs::remove_all(storage_);
  a.ClearRequests();
  b_.ClearRequests();
  {
    SCOPED_TRACE("the stored token names them on A; A signs in with another token");
    plant();
    coretest::WriteInstallation(folder_.path, a.BaseUrl());
    StoredToken("token-a");
    a.Enqueue("/auth/validate", coretest::Status(401, "expired"));
    platform_ = std::make_shared<Testing::FakePlatform>(storage_);
    Vantrell::Backend::Startup(platform_);
    ASSERT_TRUE(platform_->RunUntil([&] {
      return platform_->Count(Kind::NeedsAuthentication) >= 1 && clock_->Running() == 0;
    }));
    Vantrell::Server::Instance().SetAPIToken("token-a2");
    Back().Login();
    ASSERT_TRUE(Delivered(a, 3));
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"activity 8", "activity 6", "screen old shot"}), Sent(a));
    Vantrell::Backend::Shutdown();
  }
}

}  // namespace
