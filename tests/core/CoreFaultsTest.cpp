// What a hostile or broken server does to the back end, and what repeated sign-outs leave
// behind: a quit while a task's reply trickles for hours, a version check that crawls at
// start-up, start-up and sign-in replies that trickle past their deadline, an upload answered
// with nesting deep enough to exhaust the stack, server texts of any size in log records, and
// the threads of interrupted tasks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/NetworkAccess.hpp"
#include "backend/Utility.hpp"
#include "backend/Vantrell/Server.hpp"
#include "backend/Vantrell/Spool.hpp"
#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/core/StartedBackendFixture.hpp"
#include "tests/core/TrackingFixture.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace {

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using coretest::Status;
using coretest::T;
using Peer = Vantrell::BackendTestPeer;
using Kind = Testing::FakePlatform::Event::Kind;
using Reply = Testing::FakeApiServer::Reply;
using Strings = std::vector<std::string>;

// A 200 reply whose body is generated while it is sent, one byte per `pause` when non-zero.
Reply Generated(std::vector<std::pair<std::string, uint64_t>> pieces,
                std::chrono::milliseconds pause = std::chrono::milliseconds(0), int status = 200) {
  Reply reply;
  reply.status = status;
  reply.generated = std::move(pieces);
  reply.trickle = pause;
  return reply;
}

// A started back end against the fake server, as the entry point runs it.
class HostileServer : public coretest::StartedBackend {
 protected:
  void TearDown() override {
    StartedBackend::TearDown();
    NetworkAccess::SetLowSpeedFloor(10, std::chrono::seconds(120));
    NetworkAccess::SetForegroundDeadline(std::chrono::seconds(30));
  }
};

// The refresh's reply keeps moving, above every limit of the HTTP layer, for hours: only
// shutdown's grace period and its abort end it.
TEST_F(HostileServer, QuitEndsAfterTheGraceWhileATaskReplyTrickles) {
  StoredToken("usertoken1");
  fake_->SetReply("/projects",
                  Generated({{"[", 1}, {" ", 1u << 20}, {"]", 1}}, std::chrono::milliseconds(20)));
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(platform_->RunUntil([&] { return platform_->Count(Kind::UserInfoUpdated) == 1; }));
  ASSERT_TRUE(coretest::WaitUntil([&] {
    for (const auto& request : fake_->Requests()) {
      if (request.path == "/api/v1/projects") return true;
    }
    return false;
  }));

  coretest::LogCapture log;
  const boost::posix_time::ptime quit_at = clock_->Now();
  std::atomic<bool> done{false};
  std::thread quit([&] {
    Vantrell::Backend::Shutdown();
    done = true;
  });
  // Time moves a second at a time until the quit is over; a minute of real time is plenty.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    clock_->Jump(clock_->Now() + seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ended = done;
  if (!ended) NetworkAccess::AbortAllTransfers();  // lets the thread be joined
  quit.join();
  log.Stop();
  ASSERT_TRUE(ended) << "Quit waited for the trickling reply";
  EXPECT_GE(clock_->Now() - quit_at, seconds(10)) << "the task had its grace period";
  EXPECT_EQ(1u, log.Count("Delayed task still in a server call at shutdown, aborting it"));
  EXPECT_EQ(1u, log.Count("Network Error: "));  // the refresh saw its transfer end
  EXPECT_EQ(1u, log.Count("Backend Shutdown"));
}

TEST_F(HostileServer, StartUpVersionCheckThatCrawlsEndsAtTheLowSpeedFloor) {
  NetworkAccess::SetLowSpeedFloor(10, std::chrono::seconds(2));
  fake_->SetReply("/auth/client",
                  Generated({{"{", 1}, {" ", 100000}, {"}", 1}}, std::chrono::milliseconds(300)));
  coretest::LogCapture log;
  Vantrell::Backend::Startup(platform_);  // returns: the check failed as unreachable
  log.Stop();
  platform_->RunPosted();
  EXPECT_EQ((Strings{"status 3"}), platform_->Describe());
  EXPECT_EQ(1u, log.Count("Fewer than 10 bytes a second for 2 seconds, transfer ended: "));
}

// Start-up and sign-in hold up the event loop: each of their requests has an overall deadline
// and then fails as an unreachable server does, however steadily the reply keeps coming (20
// bytes a second, twice the low-speed floor, for 12 s).
TEST_F(HostileServer, StartUpAndSignInRequestsEndAtTheirDeadline) {
  struct Case {
    const char* path;
    const char* stored_token;
    Strings events;       // what start-up announced
    bool startup_throws;  // the token's validation ends start-up with the network error
    bool sign_in;         // the sign-in window's request is the slow one
  };
  const Case cases[] = {
      {"/auth/client", "", {"status 3"}, false, false},
      {"/auth/validate", "usertoken1", {"status 0"}, true, false},
      {"/auth", "", {"status 0", "authenticate null"}, false, true},
  };
  NetworkAccess::SetForegroundDeadline(std::chrono::milliseconds(1500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Vantrell::Backend::Shutdown();
    Vantrell::Server::Instance().SetAPIToken("");
    platform_->ClearEvents();
    fake_->ClearReplies();
    StoredToken(c.stored_token);
    fake_->SetReply(c.path, Generated({{R"({"status": "current", "success": "true")", 1},
                                       {" ", 200},
                                       {R"(, "api_token": "usertoken1"})", 1}},
                                      std::chrono::milliseconds(50)));
    coretest::LogCapture log;
    uint32_t code = 0;
    try {
      Vantrell::Backend::Startup(platform_);
      if (c.sign_in) {
        platform_->RunPosted();
        Back().Login(fake_->DemoAccount().email, fake_->DemoAccount().password);
      }
    } catch (const Exception::NetworkError& e) {
      code = Exception::GetResultCode(e);
    }
    log.Stop();
    platform_->RunPosted();
    EXPECT_EQ(c.events, platform_->Describe());
    if (c.startup_throws || c.sign_in) {
      EXPECT_EQ(code, 28u) << "not the network error of a time-out";  // as a lost network gives
    }
    EXPECT_FALSE(Back().LoggedIn());
    EXPECT_EQ(1u, log.Count("No complete reply within 1.5 seconds, transfer ended: " +
                            fake_->BaseUrl() + c.path));
  }
}

// The tasks that sign-in starts run on threads of their own, which keep no such deadline.
TEST_F(HostileServer, SignInTasksOutlastTheStartUpDeadline) {
  NetworkAccess::SetForegroundDeadline(std::chrono::milliseconds(500));
  StoredToken("usertoken1");
  Reply slow = coretest::Status(200, R"([{"id": 42, "name": "Website"}])");  // 31 bytes
  slow.trickle = std::chrono::milliseconds(50);                              // about 1.5 s
  fake_->SetReply("/projects", slow);
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(SignedInAndRefreshed());
  const Strings events = platform_->Describe();
  EXPECT_NE(std::find(events.begin(), events.end(), "projects [42] active 0"), events.end())
      << ::testing::PrintToString(events);
}

// The reply of an accepted upload nests 100,000 deep: the item counts as delivered and leaves
// the spool, instead of taking the client down at every start.
TEST_F(HostileServer, UploadAnsweredWithDeepNestingIsDeliveredWithoutACrash) {
  StoredToken("usertoken1");
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(SignedInAndRefreshed());
  fake_->Enqueue("/activities", Generated({{"[", 100000}, {"]", 100000}}, {}, 201));
  Vantrell::Backend::ActivityData record;
  record.project_id = 42;
  record.start = T("2013-01-24 10:00:00");
  coretest::LogCapture log;
  Peer::Post(Back(), record);
  Peer::Notify(Back());
  ASSERT_TRUE(coretest::WaitUntil([&] { return Peer::ActivityQueue(Back()).empty(); }));
  Vantrell::Backend::Shutdown();
  log.Stop();
  EXPECT_EQ(1u, log.Count("Upload accepted with an unreadable reply: "));
  EXPECT_TRUE(Vantrell::Spool(folder_.path).LoadActivities().empty());
}

// A version text and a project name of 100 kB each reach the log only as their start.
TEST_F(HostileServer, ServerTextsInLogRecordsAreCut) {
  StoredToken("usertoken1");
  const std::string huge(100000, 'v');
  fake_->SetReply("/auth/client",
                  Status(200, R"({"status": "outdated", "version": ")" + huge + "\"}"));
  fake_->SetReply("/projects", Status(200, R"([{"id": 42, "name": ")" + huge + "\"}]"));
  coretest::LogCapture log;
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(SignedInAndRefreshed());
  Back().StartTracking(42);
  ASSERT_TRUE(clock_->Settle());
  Back().StopTracking();
  Vantrell::Backend::Shutdown();
  const std::string cut = Utility::CutText(huge);
  EXPECT_GE(log.Count("Outdated Client Detected, Latest is " + cut), 1u);
  EXPECT_EQ(1u, log.Count("Start tracking project: " + cut));
  // The project name is still whole where the user sees it.
  bool whole = false;
  for (const auto& event : platform_->Events()) {
    if (event.kind == Kind::ProjectListUpdated) {
      for (const auto& project : event.projects) whole = whole || project.second.name == huge;
    }
  }
  EXPECT_TRUE(whole);
  std::istringstream raw(log.Raw());
  size_t longest = 0;
  for (std::string line; std::getline(raw, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 2 * Utility::kQuoteLimit) << "a log line quotes a server text whole";
}

// Tasks interrupted at sign-out leave the pool instead of waiting there for shutdown.
class SignOuts : public coretest::TrackingTest {};

TEST_F(SignOuts, InterruptedTasksLeaveThePool) {
  std::atomic<int> runs{0};
  coretest::LogCapture log;
  const int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* name : {"RefreshUserInfo", "RefreshProjects", "Client Check"}) {
      backend_->PerformCallback(minutes(5), [&] { ++runs; }, name);
    }
    ASSERT_TRUE(clock_->Settle());
    backend_->Logout();
    ASSERT_TRUE(coretest::WaitUntil([&] { return Peer::PoolSize(*backend_) == 0; }))
        << "round " << round << ": " << Peer::PoolSize(*backend_) << " threads registered";
  }
  ASSERT_TRUE(clock_->Advance(minutes(10)));
  EXPECT_EQ(0, runs);
  log.Stop();
  EXPECT_EQ(static_cast<size_t>(3 * kRounds), log.Count("Callback interrupted"));
}

}  // namespace
