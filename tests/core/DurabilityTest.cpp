// What is queued outlives the back end: a quit while offline and a start online, two accounts
// on one machine, and a spool that is corrupt, cannot be written or is full.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/Vantrell/Server.hpp"
#include "backend/Vantrell/Spool.hpp"
#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace {

namespace fs = boost::filesystem;
using coretest::T;
using Peer = Vantrell::BackendTestPeer;
using Kind = Testing::FakePlatform::Event::Kind;
using Reply = Testing::FakeApiServer::Reply;
using Strings = std::vector<std::string>;

Reply Dropped() {
  Reply reply;
  reply.body = "{\"success\":true}";
  reply.close_mid_reply = true;
  return reply;
}

Testing::FakeApiServer::Account MakeAccount(uint32_t id, const std::string& who) {
  Testing::FakeApiServer::Account account;
  account.email = who + "@example.org";
  account.password = who + "-password";
  account.api_token = "token-" + who;
  account.user_id = id;
  account.name = who;
  account.projects = {{42, "Website"}, {43, "Internal"}};
  return account;
}

// What a server received: "activity <tracked>" and "screen <file content>" per upload.
Strings Sent(const Testing::FakeApiServer& server) {
  Strings sent;
  for (const auto& request : server.Requests()) {
    if (request.path == "/api/v1/activities") {
      sent.push_back("activity " + request.Field("activity[tracked]"));
    } else if (request.path == "/api/v1/screens") {
      sent.push_back("screen " + (request.file ? request.file->content : std::string("?")));
    }
  }
  return sent;
}

class Durability : public testing::Test {
 protected:
  void SetUp() override {
    coretest::WriteInstallation(folder_.path, a_.BaseUrl());
    StoredToken("token-a");
    Vantrell::Clock::Set(clock_);
  }
  void TearDown() override {
    Vantrell::Backend::Shutdown();
    Vantrell::Clock::Set(nullptr);
    Vantrell::Server::Instance().SetEndPoint("");
    Vantrell::Server::Instance().SetAPIToken("");
    ::unsetenv("VANTRELL_INSTALLATION");
  }
  void StoredToken(const std::string& token) {
    boost::property_tree::ptree local;
    local.put("account.api_token", token);
    coretest::SetLocalSettings(local);
  }
  // Starts a back end (a fresh platform on the same folder, as a new process would) and
  // waits until the user details and projects of the stored token's account have arrived.
  void Start() {
    platform_ = std::make_shared<Testing::FakePlatform>(storage_);
    Vantrell::Backend::Startup(platform_);
    ASSERT_TRUE(SignedIn(1));
  }
  bool SignedIn(size_t times) {
    return platform_->RunUntil([&] {
      return platform_->Count(Kind::UserInfoUpdated) >= times &&
             platform_->Count(Kind::ProjectListUpdated) >= times && clock_->Running() == 0;
    });
  }
  Vantrell::Backend& Back() { return Vantrell::Backend::Instance(); }

  void PostActivity(unsigned short tracked) {
    Vantrell::Backend::ActivityData record;
    record.project_id = 42;
    record.start = T("2013-01-24 10:00:00");
    record.reading.tracked = tracked;
    Peer::Post(Back(), record);
    Peer::Notify(Back());
    ASSERT_TRUE(clock_->Settle());
  }
  // A screenshot whose file, named for second `second` past 10:00, holds `content`.
  std::string PostScreen(int second, const std::string& content) {
    const std::string name = ScreenName(second);
    {
      std::ofstream out((storage_ / name).string(), std::ios::binary);
      out << content;
    }
    Vantrell::Backend::ScreenData screen;
    screen.project_id = 42;
    screen.time_slot = T("2013-01-24 10:00:00");
    screen.recorded_at = T("2013-01-24 10:00:00") + boost::posix_time::seconds(second);
    screen.screen.width = 16;
    screen.screen.height = 8;
    screen.filename = name;
    Peer::Post(Back(), screen);
    Peer::Notify(Back());
    EXPECT_TRUE(clock_->Settle());
    return name;
  }
  static std::string ScreenName(int second) {
    char name[64];
    std::snprintf(name, sizeof name, "2013-01-24T1000%02d-0x0.jpg", second);
    return name;
  }
  bool Exists(const std::string& name) { return fs::exists(storage_ / name); }
  size_t Jpegs() {
    size_t count = 0;
    for (fs::directory_iterator it(storage_), end; it != end; ++it) {
      count += it->path().extension() == ".jpg";
    }
    return count;
  }
  bool Delivered(const Testing::FakeApiServer& server, size_t uploads) {
    return platform_->RunUntil([&] {
      return clock_->Settle() && Sent(server).size() >= uploads;
    });
  }
  void Offline(Testing::FakeApiServer& server) {
    server.SetReply("/activities", Dropped());
    server.SetReply("/screens", Dropped());
  }

  coretest::TempFolder folder_;
  fs::path storage_ = folder_.path / "app";
  Testing::FakeApiServer a_{coretest::kClientToken, coretest::kClientSecret, MakeAccount(1, "a")};
  std::shared_ptr<Testing::SimulatedClock> clock_ =
      std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:07:30"));
  std::shared_ptr<Testing::FakePlatform> platform_;
};

TEST_F(Durability, QuitWhileOfflineThenStartOnlineDeliversEverythingOldestFirst) {
  Start();
  Offline(a_);
  PostActivity(1);
  PostScreen(1, "s1");
  PostActivity(2);
  PostScreen(2, "s2");
  Vantrell::Backend::Shutdown();
  EXPECT_TRUE(Exists(ScreenName(1)));
  EXPECT_TRUE(Exists(ScreenName(2)));
  // A capture killed before its row was written leaves a file nothing waits for.
  std::ofstream((storage_ / ScreenName(3)).string()) << "orphan";

  a_.ClearReplies();
  a_.ClearRequests();
  Start();
  ASSERT_TRUE(Delivered(a_, 4));
  EXPECT_EQ((Strings{"activity 1", "activity 2", "screen s1", "screen s2"}), Sent(a_));
  EXPECT_EQ(0u, Jpegs());
  EXPECT_TRUE(Peer::ActivityQueue(Back()).empty());
  EXPECT_TRUE(Peer::ScreenQueue(Back()).empty());
  Vantrell::Backend::Shutdown();

  Vantrell::Spool spool(storage_);
  EXPECT_TRUE(spool.LoadActivities().empty());
  EXPECT_TRUE(spool.LoadScreens().empty());
}

TEST_F(Durability, AnAccountsItemsWaitWhileAnotherIsSignedInAndGoWhenItIsBack) {
  Testing::FakeApiServer b{coretest::kClientToken, coretest::kClientSecret, MakeAccount(2, "b")};
  Start();
  Offline(a_);
  PostActivity(1);
  PostScreen(1, "a1");
  Back().Logout();

  Back().SetEndPoint(b.BaseUrl());
  Back().Login("b@example.org", "b-password");
  ASSERT_TRUE(SignedIn(2));
  PostActivity(2);
  PostScreen(2, "b2");
  ASSERT_TRUE(Delivered(b, 2));
  EXPECT_EQ((Strings{"activity 2", "screen b2"}), Sent(b));
  EXPECT_TRUE(Exists(ScreenName(1)));
  ASSERT_EQ(1u, Peer::ActivityQueue(Back()).size());
  EXPECT_EQ(1u, Peer::ActivityQueue(Back())[0].account);

  // A's items also outlive a restart while B is the one signed in.
  Vantrell::Backend::Shutdown();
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
  ASSERT_TRUE(Delivered(a_, 2));
  EXPECT_EQ((Strings{"activity 1", "screen a1"}), Sent(a_));
  EXPECT_EQ((Strings{"activity 2", "screen b2"}), Sent(b));
  EXPECT_EQ(0u, Jpegs());
}

TEST_F(Durability, ACorruptSpoolIsMovedAsideAndTheClientRunsOn) {
  fs::create_directories(storage_);
  std::ofstream((storage_ / Vantrell::Spool::FileName).string()) << std::string(4096, 'x');
  coretest::LogCapture log;
  Start();
  PostActivity(5);
  ASSERT_TRUE(Delivered(a_, 1));
  log.Stop();
  size_t aside = 0;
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
  std::ofstream((folder_.path / "blocker").string()) << "a file, not a folder";
  storage_ = folder_.path / "blocker" / "app";
  coretest::LogCapture log;
  Start();
  PostActivity(5);
  PostActivity(6);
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
    json.insert(json.find('{') + 1, "\n  \"spool_cap_mb\": 1,");
    std::ofstream(file.string(), std::ios::trunc) << json;
  }
  Start();
  Offline(a_);
  coretest::LogCapture log;
  PostActivity(1);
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
  Back().Logout();
  Back().Login("a@example.org", "a-password");
  ASSERT_TRUE(Delivered(a_, 4));
  Strings heads;
  for (const std::string& line : Sent(a_)) heads.push_back(line.substr(0, 8));
  EXPECT_EQ((Strings{"activity", "activity", "screen 2", "screen 3"}), heads);
  EXPECT_EQ(0u, Jpegs());
}

}  // namespace
