// Delayed tasks, the project and user refreshes with their 5- and 10-minute chains, and the
// client-version check with its 10-minute cache and 24-hour chain.
#include <atomic>

#include <boost/bind/bind.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Server.hpp"
#include "tests/core/TrackingFixture.hpp"
#include "tests/support/FakeApiServer.hpp"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using coretest::Peer;
using coretest::T;
using Kind = Testing::FakePlatform::Event::Kind;
using Reply = Testing::FakeApiServer::Reply;
using Strings = std::vector<std::string>;

using coretest::Status;

// The connection is closed part way through the reply, so the client sees a network error rather
// than an HTTP status.
Reply Dropped() {
  Reply reply;
  reply.body = "[]";
  reply.close_mid_reply = true;
  return reply;
}

// Builds on the tracking fixture's backend_, clock_ and platform_, adding a fake server that the
// process-wide Server points at with the account's token already set.
class Tasks : public coretest::TrackingTest {
 protected:
  void SetUp() override {
    TrackingTest::SetUp();
    // Initialised before any request; TearDown deinitialises only after the back end is gone.
    NetworkAccess::Initialize();
    Testing::FakeApiServer::Account account;
    account.api_token = "usertoken1";
    account.user_id = 12;
    account.projects = {{42, "Website"}, {43, "Internal"}};
    fake_ = std::make_unique<Testing::FakeApiServer>(coretest::kClientToken,
                                                     coretest::kClientSecret, account);
    server_.SetEndPoint(fake_->BaseUrl());
    server_.SetClientToken(coretest::kClientToken, coretest::kClientSecret);
    server_.SetAPIToken("usertoken1");
  }
  void TearDown() override {
    // The back end goes first, so its tasks end before the endpoint and token are cleared under
    // them.
    backend_.reset();
    server_.SetEndPoint("");
    server_.SetAPIToken("");
    NetworkAccess::Deinitialize();
    TrackingTest::TearDown();
  }

  void Refresh() {
    // Runs the refresh as a task named like the real one, then waits until it and the scheduling
    // of the next link in its chain are done.
    backend_->PerformCallback(boost::bind(&Vantrell::Backend::RefreshProjects, backend_.get()),
                              "RefreshProjects");
    ASSERT_TRUE(clock_->Settle());
  }
  // The pending deadlines as offsets from now.
  std::vector<boost::posix_time::time_duration> Next() {
    std::vector<boost::posix_time::time_duration> offsets;
    // Each pending deadline minus the current time; for example, a refresh due 10 minutes ahead
    // gives a list holding 10 minutes.
    for (const auto& deadline : clock_->Deadlines()) offsets.push_back(deadline - clock_->Now());
    return offsets;
  }
  size_t Requests(const std::string& path) {
    size_t count = 0;
    for (const auto& request : fake_->Requests()) count += request.path == "/api/v1" + path;
    return count;
  }

  std::unique_ptr<Testing::FakeApiServer> fake_;
  // Server is a single instance for the whole process, so what SetUp sets on it has to be cleared
  // in TearDown.
  Vantrell::Server& server_ = Vantrell::Server::Instance();
};

TEST_F(Tasks, ZeroDelayTaskRunsAtOnceOnANamedThread) {
  std::atomic<int> runs{0};
  coretest::LogCapture log;
  // With no delay the task still runs on its own thread, which is named after the task.
  auto deferred = backend_->PerformCallback([&] { ++runs; }, "RefreshProjects");
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ(1, runs);
  EXPECT_EQ(Deferred::SUCCESS, deferred->status());
  EXPECT_EQ(0u, Peer::PoolSize(*backend_));
  Strings sequence;
  for (const auto& r : log.Stop()) {
    if (r.text == "Perform Callback Start: RefreshProjects" || r.text == "Entering protected block" ||
        r.text == "Sleeping for 0" || r.text == "Calling callback") {
      // Marks the lines logged on the task's thread; the start and the protected block are logged
      // on the calling thread.
      sequence.push_back(r.text + (r.thread == "performCallback[RefreshProjects]" ? " @task" : ""));
    }
  }
  EXPECT_EQ((Strings{"Perform Callback Start: RefreshProjects", "Entering protected block",
                     "Sleeping for 0 @task", "Calling callback @task"}),
            sequence);
}

TEST_F(Tasks, DelayedTaskRunsWhenItsTimeComes) {
  std::atomic<int> runs{0};
  coretest::LogCapture log;
  backend_->PerformCallback(minutes(5), [&] { ++runs; }, "five");
  backend_->PerformCallback(hours(24), [&] { ++runs; }, "day");
  ASSERT_TRUE(clock_->Settle());
  // Delays are logged in whole seconds: 5 minutes is 300 and 24 hours is 86400.
  EXPECT_EQ(1u, log.Count("Sleeping for 300"));
  EXPECT_EQ(1u, log.Count("Sleeping for 86400"));
  // 4 minutes 59 seconds run nothing; one more second runs only the five-minute task.
  ASSERT_TRUE(clock_->Advance(minutes(5) - seconds(1)));
  EXPECT_EQ(0, runs);
  ASSERT_TRUE(clock_->Advance(seconds(1)));
  EXPECT_EQ(1, runs);
  ASSERT_TRUE(clock_->Advance(hours(24)));
  EXPECT_EQ(2, runs);
}

TEST_F(Tasks, SignOutInterruptsSleepingTasks) {
  std::atomic<int> runs{0};
  coretest::LogCapture log;
  auto deferred = backend_->PerformCallback(minutes(5), [&] { ++runs; }, "five");
  ASSERT_TRUE(clock_->Settle());
  // Signing out interrupts the sleeping task, which removes its deadline.
  backend_->Logout();
  ASSERT_TRUE(coretest::WaitUntil([&] { return clock_->Deadlines().empty(); }));
  ASSERT_TRUE(clock_->Advance(minutes(10)));
  EXPECT_EQ(0, runs);
  // The interrupted task never runs, even 10 minutes later, and its result stays PENDING rather
  // than failing.
  EXPECT_EQ(Deferred::PENDING, deferred->status());
  EXPECT_TRUE(coretest::WaitUntil([&] { return Peer::PoolSize(*backend_) == 0; }));  // it left
  EXPECT_EQ(1u, log.Count("Callback interrupted"));
}

TEST_F(Tasks, FailingTasksCompleteTheirResultAndLeaveThePool) {
  coretest::LogCapture log;
  auto plain = backend_->PerformCallback([] { throw std::runtime_error("plain"); }, "plain");
  auto ours = backend_->PerformCallback(
      [] { VANTRELL_THROW(Exception::NetworkError() << Exception::ResultCode(7)); }, "ours");
  ASSERT_TRUE(clock_->Settle());
  // A task that throws marks its result FAILURE, whether the exception is a standard one or the
  // back end's own.
  EXPECT_EQ(Deferred::FAILURE, plain->status());
  EXPECT_EQ(Deferred::FAILURE, ours->status());
  // 99 is a starting value that neither outcome gives, so reading 0 shows the callback ran.
  uint32_t code = 99;
  // The result has already failed, so the callback runs as soon as it is added; a standard
  // exception carries result code 0.
  plain->addCallback(Deferred::FailureCallback(
      [&](const Exception::Base& e) { code = Exception::GetResultCode(e); }));
  EXPECT_EQ(0u, code);
  ours->addCallback(Deferred::FailureCallback(
      [&](const Exception::Base& e) { code = Exception::GetResultCode(e); }));
  // The back end's own exception keeps the code 7 that it was thrown with.
  EXPECT_EQ(7u, code);
  EXPECT_EQ(0u, Peer::PoolSize(*backend_));
  // Failing tasks are reported through their results, not through an "Exception occurred" record.
  EXPECT_EQ(0u, log.Count("Exception occurred"));
}

TEST_F(Tasks, ProjectRefreshChainsEveryFiveMinutesAndTenAfterANetworkError) {
  // Only the first refresh gets the dropped reply; the later ones get the account's two projects.
  fake_->Enqueue("/projects", Dropped());
  coretest::LogCapture log;
  Refresh();
  // After the network error the next refresh is 10 minutes away.
  EXPECT_EQ(std::vector<boost::posix_time::time_duration>{minutes(10)}, Next());
  EXPECT_EQ((Strings{"error 18"}), Events());

  ASSERT_TRUE(clock_->Advance(minutes(10)));
  // After a successful refresh the chain goes back to 5 minutes.
  EXPECT_EQ(std::vector<boost::posix_time::time_duration>{minutes(5)}, Next());
  ASSERT_TRUE(clock_->Advance(minutes(5)));
  ASSERT_TRUE(clock_->Advance(minutes(5)));
  EXPECT_EQ(std::vector<boost::posix_time::time_duration>{minutes(5)}, Next());
  // Four requests: the failed one, then after 10, 5 and 5 minutes three that succeed, each logging
  // two current projects.
  EXPECT_EQ(4u, Requests("/projects"));
  EXPECT_EQ((Strings{"error 18", "projects [42,43] active 0", "projects [42,43] active 0",
                     "projects [42,43] active 0"}),
            Events());
  log.Stop();
  EXPECT_EQ(1u, log.Count("Network Error: "));
  EXPECT_EQ(4u, log.Count("Refresh Projects"));
  EXPECT_EQ(3u, log.Count("Current projects: 2"));
  EXPECT_EQ(0u, log.Count("Current tracked project is no longer valid"));
  EXPECT_EQ((Vantrell::ProjectMap{{42, {42, "Website"}}, {43, {43, "Internal"}}}),
            Peer::Projects(*backend_));
}

TEST_F(Tasks, RefreshWithoutTheTrackedProjectStopsTracking) {
  // The only known project is 44, which the server's list lacks, so the refresh leaves the tracked
  // project behind.
  Peer::SetProjects(*backend_, {{44, {44, "Gone"}}});
  backend_->StartTracking(44);
  ASSERT_TRUE(clock_->Settle());
  // The start's events are drained and cleared so only the refresh's are compared.
  platform_->RunPosted();
  platform_->ClearEvents();
  coretest::LogCapture log;
  Refresh();
  EXPECT_FALSE(backend_->isTracking());
  EXPECT_EQ(0u, Peer::ActiveProject(*backend_));
  // Tracking stops and is announced before the new project list.
  EXPECT_EQ((Strings{"tracking 0", "projects [42,43] active 0"}), Events());
  EXPECT_EQ(1u, log.Count("Current tracked project is no longer valid. Tracking stopped"));
}

TEST_F(Tasks, RefreshForgetsAVanishedChosenProjectSilently) {
  // Project 44 is chosen but not tracked, so it is dropped without the record that a tracked
  // project gets.
  Peer::SetActiveProject(*backend_, 44);
  fake_->Enqueue("/projects", Status(200, "[]"));
  coretest::LogCapture log;
  Refresh();
  EXPECT_EQ(0u, Peer::ActiveProject(*backend_));
  EXPECT_EQ((Strings{"projects [] active 0"}), Events());
  EXPECT_EQ(1u, log.Count("Current projects: 0"));
  EXPECT_EQ(0u, log.Count("Current tracked project is no longer valid"));
  // An empty list is still a success, so the next refresh is 5 minutes away.
  EXPECT_EQ(std::vector<boost::posix_time::time_duration>{minutes(5)}, Next());
}

TEST_F(Tasks, RejectedAndUnauthorizedRefreshesEndTheChain) {
  fake_->Enqueue("/projects", Status(400, "nope"));
  coretest::LogCapture log;
  Refresh();
  // A 400 reply ends the chain: no deadline is left and only an error is announced.
  EXPECT_TRUE(Next().empty());
  EXPECT_EQ((Strings{"error 400"}), Events());

  platform_->ClearEvents();
  fake_->Enqueue("/projects", Status(403, "denied"));
  Refresh();
  EXPECT_TRUE(Next().empty());
  // A 403 ends the chain and signs out: projects, chosen project and user are cleared, then a
  // sign-in is asked for with the code.
  EXPECT_EQ((Strings{"projects [] active 0", "project 0", "user 0", "authenticate 403"}),
            Events());
  EXPECT_FALSE(backend_->LoggedIn());
  log.Stop();
  EXPECT_EQ(1u, log.Count("Bad Request: 400 : nope"));
  EXPECT_EQ(1u, log.Count("Unauthorized: 403 : denied"));
}

// A reply that cannot be read refuses nothing: an Error record, no announcement, the list kept,
// and the next refresh in 10 minutes as after a lost connection.
TEST_F(Tasks, AnUnreadableProjectListIsToldAndAskedForAgain) {
  const struct {
    const char* name;
    std::string body;
    const char* fault;  // in the record
  } cases[] = {
      {"nested too deeply", std::string(100, '[') + std::string(100, ']'), "nesting deeper than"},
      {"no JSON", "<html>maintenance</html>", "what: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known list is set each round, so the test can show that the unreadable reply leaves it as
    // it was.
    Peer::SetProjects(*backend_, {{44, {44, "Kept"}}});
    platform_->RunPosted();  // the last case's sign-out
    platform_->ClearEvents();
    fake_->Enqueue("/projects", Status(200, c.body));
    coretest::LogCapture log;
    Refresh();
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ((Vantrell::ProjectMap{{44, {44, "Kept"}}}), Peer::Projects(*backend_));
    // An unreadable reply is retried after 10 minutes, as after a lost connection.
    EXPECT_EQ(std::vector<boost::posix_time::time_duration>{minutes(10)}, Next());

    ASSERT_TRUE(clock_->Advance(minutes(10)));
    // The retry reads the account's projects and the chain returns to 5 minutes.
    EXPECT_EQ((Strings{"projects [42,43] active 0"}), Events());
    EXPECT_EQ(std::vector<boost::posix_time::time_duration>{minutes(5)}, Next());
    bool told = false;
    for (const auto& r : log.Stop()) {
      if (r.text.rfind("Project list unreadable: ", 0) != 0) continue;
      EXPECT_FALSE(told) << "told twice";
      told = true;
      EXPECT_EQ(r.severity, "ERROR");
      EXPECT_NE(r.text.find(c.fault), std::string::npos) << r.text;
      // The record names the fault but never repeats the reply's body.
      EXPECT_EQ(r.text.find("maintenance"), std::string::npos) << r.text;
    }
    EXPECT_TRUE(told);
    backend_->Logout();  // ends the chain before the next case
    ASSERT_TRUE(coretest::WaitUntil([&] { return clock_->Deadlines().empty(); }));
    // Logout cleared the server's token; it is set again so the next round can make requests.
    server_.SetAPIToken("usertoken1");
  }
}

// Uploads of earlier sign-ins wait for the account the details name, so only a network error
// asks again.
TEST_F(Tasks, UserRefreshRunsOnceUnlessItFails) {
  backend_->PerformCallback(boost::bind(&Vantrell::Backend::RefreshUserInfo, backend_.get()),
                            "RefreshUserInfo");
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Vantrell::UserInfo{12, "Demo User", "demo@example.org"}), Peer::User(*backend_));
  // A successful user refresh schedules nothing further.
  EXPECT_TRUE(Next().empty());
  fake_->Enqueue("/auth/info", Dropped());
  backend_->PerformCallback(boost::bind(&Vantrell::Backend::RefreshUserInfo, backend_.get()),
                            "RefreshUserInfo");
  ASSERT_TRUE(clock_->Settle());
  // After the dropped reply the known user stays as it was.
  EXPECT_EQ(12u, Peer::User(*backend_).user_id);
  // Asked again after the first pause of the uploads: up to 1 s.
  const auto next = Next();
  ASSERT_EQ(1u, next.size());
  EXPECT_LE(next[0], boost::posix_time::seconds(1));
  EXPECT_EQ((Strings{"user 12", "error 18"}), Events());
  // The retry succeeds and schedules nothing, making three "/auth/info" requests in all.
  ASSERT_TRUE(clock_->AdvanceToNextDeadline());
  ASSERT_TRUE(clock_->Settle());
  EXPECT_TRUE(Next().empty());
  EXPECT_EQ(3u, Requests("/auth/info"));
}

class VersionCheck : public Tasks {
 protected:
  // Queues one reply and runs the check directly on the calling thread, returning whether it
  // passed.
  bool Check(const std::string& body) {
    fake_->Enqueue("/auth/client", Status(200, body));
    return backend_->CheckClient();
  }
};

TEST_F(VersionCheck, StatusTable) {
  struct Case {
    const char* body;
    bool valid;
    Vantrell::ClientStatus status;
    const char* info;
  };
  // Only "current" and "outdated" pass; a missing status counts as unsupported, and "unknown" has
  // no version to name, so its record ends after "Latest is ".
  const Case cases[] = {
      {R"({"status": "current", "version": "0.6.6", "time_delta": 0})", true,
       Vantrell::ClientCurrent, "Running Current Version: 0.6.6"},
      {R"({"status": "outdated", "version": "0.7.0", "download_url": "http://x/d"})", true,
       Vantrell::ClientOutdated, "Outdated Client Detected, Latest is 0.7.0"},
      {R"({"status": "wrong_time", "version": "0.6.6", "time_delta": -90})", false,
       Vantrell::ClientWrongTime, "Client's clock is off by -90"},
      {R"({"version": "0.6.6"})", false, Vantrell::ClientUnsupported,
       "Unsupported Client Detected, Latest is 0.6.6"},
      {R"({"status": "unknown"})", false, Vantrell::ClientUnknown,
       "Unknown Client Information, Latest is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case gets a new back end, so no cached answer from an earlier case is reused.
    auto backend = Peer::Create(platform_);  // a fresh cache each time
    platform_->ClearEvents();
    fake_->Enqueue("/auth/client", Status(200, c.body));
    coretest::LogCapture log;
    EXPECT_EQ(c.valid, backend->CheckClient());
    log.Stop();
    EXPECT_EQ(c.status, Peer::Status(*backend));
    // The time of the check is stored for every reply that parses, passing or not.
    EXPECT_EQ(clock_->NowSeconds(), Peer::LastClientCheck(*backend));
    EXPECT_EQ(1u, log.Count("Version : 0.6.6-201301240023"));
    bool info_found = false;
    // The exact INFO text must appear, so a record that only begins the same way does not count.
    for (const auto& r : log.Stop()) info_found = info_found || (r.severity == "INFO" && r.text == c.info);
    EXPECT_TRUE(info_found);
    platform_->RunPosted();
    const auto events = platform_->Events();
    // Each check announces exactly one event, carrying the status it found.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.status, events[0].status);
    if (c.status == Vantrell::ClientOutdated) {
      // For an outdated client the event carries the reply's fields, among them the download URL.
      EXPECT_EQ("http://x/d", events[0].version_data.get<std::string>("download_url"));
    }
  }
}

TEST_F(VersionCheck, TimeDeltaIsWrittenAsASinglePrecisionNumber) {
  // The delta is written as a single-precision number in the stream's default format: 1234567
  // shows as 1.23457e+06 with six significant digits, a quoted "12" reads as 12, and "abc" gives
  // 0.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"}, {"30", "30"}, {"-90.5", "-90.5"}, {"1234567", "1.23457e+06"},
      {"\"abc\"", "0"}, {"\"12\"", "12"}};
  for (const auto& c : cases) {
    auto backend = Peer::Create(platform_);
    fake_->Enqueue("/auth/client", Status(200, std::string(R"({"status": "current", "time_delta": )") +
                                                    c.first + "}"));
    coretest::LogCapture log;
    backend->CheckClient();
    EXPECT_EQ(1u, log.Count(std::string("Client's clock is off by ") + c.second)) << c.first;
  }
}

TEST_F(VersionCheck, UnrecognisedStatusLeavesUnknownButIsAnnounced) {
  coretest::LogCapture log;
  // A status that is not recognised fails the check but still records its time and is announced as
  // "status 3".
  EXPECT_FALSE(Check(R"({"status": "beta"})"));
  log.Stop();
  EXPECT_EQ(Vantrell::ClientUnknown, Peer::Status(*backend_));
  EXPECT_EQ(clock_->NowSeconds(), Peer::LastClientCheck(*backend_));
  EXPECT_EQ((Strings{"status 3"}), Events());
  // No INFO record is written for such a status.
  for (const auto& r : log.Stop()) EXPECT_NE("INFO", r.severity) << r.text;
}

TEST_F(VersionCheck, PassingAnswerIsReusedForTenMinutes) {
  // Passes at time t; five minutes later the answer comes from the cache without a request.
  EXPECT_TRUE(Check(R"({"status": "current"})"));
  ASSERT_TRUE(clock_->Advance(minutes(5)));
  coretest::LogCapture log;
  EXPECT_TRUE(backend_->CheckClient());
  EXPECT_EQ(1u, log.Count("Returning cached check : 1"));
  EXPECT_EQ(1u, Requests("/auth/client"));

  // A clock set back keeps answering from the cache until it is 10 minutes past again.
  clock_->Jump(clock_->Now() - hours(1));
  // One hour set back, the age is not yet 10 minutes, so the cache still answers.
  EXPECT_TRUE(backend_->CheckClient());
  // Forward again by one hour and five minutes puts the clock 10 minutes past the first check.
  clock_->Jump(clock_->Now() + hours(1) + minutes(5));
  EXPECT_FALSE(Check(R"({"status": "unsupported"})"));  // 10 minutes after: asks again...
  EXPECT_EQ(2u, Requests("/auth/client"));
  EXPECT_TRUE(backend_->CheckClient());  // ...and a failing answer is never reused
  EXPECT_EQ(3u, Requests("/auth/client"));
}

// The cached answer's age is measured on the steady clock: a wall clock set back an hour
// does not keep an old answer for the hour, nor one set forward drop it early.
TEST_F(VersionCheck, TheCacheAgesOnTheSteadyClockWhenTheWallClockIsSet) {
  // Each round first advances 11 minutes so the answer from the previous round has aged out.
  const struct {
    const char* name;
    boost::posix_time::time_duration step;
  } cases[] = {{"set back one hour", -hours(1)}, {"set forward one hour", hours(1)}};
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clock_->Advance(minutes(11)));
    EXPECT_TRUE(Check(R"({"status": "current"})"));
    EXPECT_EQ(++asked, Requests("/auth/client"));
    clock_->StepWallClock(c.step);
    // Nine minutes on the steady clock, with the wall clock moved by an hour, still answer from
    // the cache.
    ASSERT_TRUE(clock_->Advance(minutes(9)));
    EXPECT_TRUE(backend_->CheckClient());
    EXPECT_EQ(asked, Requests("/auth/client"));
    // Two more minutes make 11, so the check asks the server again.
    ASSERT_TRUE(clock_->Advance(minutes(2)));
    EXPECT_TRUE(Check(R"({"status": "current"})"));
    EXPECT_EQ(++asked, Requests("/auth/client"));
  }
}

TEST_F(VersionCheck, NotJsonReplyChangesNothing) {
  fake_->Enqueue("/auth/client", Status(200, "<html>"));
  // The parser's error leaves the check, and the status stays Unknown.
  EXPECT_THROW(backend_->CheckClient(), boost::property_tree::json_parser::json_parser_error);
  EXPECT_EQ(Vantrell::ClientUnknown, Peer::Status(*backend_));
  // No time is stored, so a later check will not treat this one as recent.
  EXPECT_TRUE(Peer::LastClientCheck(*backend_).is_not_a_date_time());
  EXPECT_TRUE(Events().empty());
}

TEST_F(VersionCheck, DailyCheckThatFailsSignsOutAndGoesOn) {
  // The first reply serves the check that runs at once, the second the one a day later.
  fake_->Enqueue("/auth/client", Status(200, R"({"status": "current"})"));
  fake_->Enqueue("/auth/client", Status(200, R"({"status": "unsupported"})"));
  backend_->PerformCallback(boost::bind(&Peer::ScheduledCheckClient, std::ref(*backend_)),
                            "Client Check");
  ASSERT_TRUE(clock_->Settle());
  // A passing scheduled check schedules the next one 24 hours ahead.
  EXPECT_EQ(std::vector<boost::posix_time::time_duration>{hours(24)}, Next());
  EXPECT_TRUE(backend_->LoggedIn());
  ASSERT_TRUE(clock_->Advance(hours(24)));
  EXPECT_FALSE(backend_->LoggedIn());
  // A failing check signs out, yet the next check is still scheduled 24 hours ahead.
  EXPECT_EQ(std::vector<boost::posix_time::time_duration>{hours(24)}, Next());
  EXPECT_EQ((Strings{"status 0", "status 4", "projects [] active 0", "project 0", "user 0"}),
            Events());
}

}  // namespace
