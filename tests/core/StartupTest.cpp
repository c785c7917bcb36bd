// Start-up paths (no token, a valid or a rejected one, a failing or unreadable version check,
// an installation file that cannot be used or holds an odd optional value), sign-in, and
// shutdown: its order, a run let go just before, and an upload that the server never answers.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser/error.hpp>

#include "backend/Vantrell/Server.hpp"
#include "backend/Vantrell/Spool.hpp"
#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/core/StartedBackendFixture.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace {

using coretest::T;
using Peer = Vantrell::BackendTestPeer;
using Kind = Testing::FakePlatform::Event::Kind;
using Reply = Testing::FakeApiServer::Reply;
using Strings = std::vector<std::string>;

using coretest::Status;

// Adds two helpers to the started back end: a count of the fake server's requests to one API path,
// and a read of the platform's events once the work posted to it has run.
class Startup : public coretest::StartedBackend {
 protected:
  // Counts only exact matches of "/api/v1" plus the given path, so "/auth" does not count
  // "/auth/client". For example, two requests to "/api/v1/auth/client" give 2 for "/auth/client"
  // and 0 for "/auth".
  size_t Requests(const std::string& path) {
    size_t count = 0;
    for (const auto& request : fake_->Requests()) count += request.path == "/api/v1" + path;
    return count;
  }
  Strings Events() {
    // Announcements to the platform are posted and reach Describe only after they run, so reading
    // the events without this step can miss the latest ones.
    platform_->RunPosted();
    return platform_->Describe();
  }
};

TEST_F(Startup, NoBackEndBeforeStartupOrAfterShutdown) {
  // Instance throws NoBackendError when no back end is installed, both before the first Startup
  // and after Shutdown.
  EXPECT_THROW(Vantrell::Backend::Instance(), Exception::NoBackendError);
  Vantrell::Backend::Startup(platform_);
  EXPECT_NO_THROW(Vantrell::Backend::Instance());
  Vantrell::Backend::Shutdown();
  EXPECT_THROW(Vantrell::Backend::Instance(), Exception::NoBackendError);
  Vantrell::Backend::Shutdown();  // nothing left to do
  // The second Shutdown adds no second "shutdown", so the platform's services stop once.
  EXPECT_EQ((Strings{"startup", "shutdown"}), platform_->Lifecycle());
}

TEST_F(Startup, WithoutAStoredTokenAsksForOneSignIn) {
  coretest::LogCapture log;
  Vantrell::Backend::Startup(platform_);
  // Settle waits until the simulated clock's threads have nothing left to run, so every
  // announcement from startup is posted before Events reads them.
  ASSERT_TRUE(clock_->Settle());
  // Without a token the version check still runs and reports status 0, and the platform is then
  // asked for a sign-in.
  EXPECT_EQ((Strings{"status 0", "authenticate null"}), Events());
  EXPECT_TRUE(Peer::Paused(Back()));
  EXPECT_EQ(1u, Requests("/auth/client"));
  EXPECT_EQ(0u, Requests("/auth/validate"));
  EXPECT_FALSE(Back().LoggedIn());
  log.Stop();
  // Each line appears exactly once, so startup and loading the configuration are not repeated.
  EXPECT_EQ(1u, log.Count("Backend Startup"));
  EXPECT_EQ(1u, log.Count("Load configuration"));
}

TEST_F(Startup, AValidStoredTokenSignsInAndStartsTheThreeTasks) {
  StoredToken("usertoken1");
  coretest::LogCapture log;
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(SignedInAndRefreshed());
  EXPECT_TRUE(Back().LoggedIn());
  EXPECT_FALSE(Peer::Paused(Back()));
  EXPECT_EQ(0u, platform_->Count(Kind::NeedsAuthentication));
  EXPECT_EQ(1u, Requests("/auth/client"));  // the sign-in's check is answered from the cache
  EXPECT_EQ(1u, Requests("/auth/validate"));
  EXPECT_EQ((Vantrell::UserInfo{12, "Demo User", "demo@example.org"}), Peer::User(Back()));
  EXPECT_EQ(2u, Peer::Projects(Back()).size());
  Vantrell::Backend::Shutdown();
  std::set<std::string> task_threads;
  // Each task logs "Calling callback" on a thread named after the task, so the set of thread names
  // shows which tasks ran, each on its own named thread.
  for (const auto& r : log.Stop()) {
    if (r.text == "Calling callback") task_threads.insert(r.thread);
  }
  EXPECT_EQ((std::set<std::string>{"performCallback[RefreshUserInfo]",
                                   "performCallback[RefreshProjects]",
                                   "performCallback[Client Check]"}),
            task_threads);
  // The sign-in's own check reused the passing answer from startup, which the single
  // "/auth/client" request also shows.
  EXPECT_EQ(1u, log.Count("Returning cached check : 1"));
}

TEST_F(Startup, ARejectedStoredTokenAsksForASignIn) {
  StoredToken("stale");
  // Capture must begin before Startup because the validation failure is written to standard error
  // while Startup itself runs.
  testing::internal::CaptureStderr();
  Vantrell::Backend::Startup(platform_);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, errors.find("Validation Failed: "));
  EXPECT_EQ((Strings{"status 0", "authenticate null"}), Events());
  EXPECT_FALSE(Back().LoggedIn());
}

TEST_F(Startup, AFailingCheckStopsBeforeTheTokenButOutdatedGoesOn) {
  StoredToken("usertoken1");
  fake_->Enqueue("/auth/client", Status(200, R"({"status": "unsupported", "version": "0.9"})"));
  Vantrell::Backend::Startup(platform_);
  // An "unsupported" reply is announced as "status 4" and startup stops before the token is
  // validated.
  EXPECT_EQ((Strings{"status 4"}), Events());
  EXPECT_EQ(0u, Requests("/auth/validate"));
  Vantrell::Backend::Shutdown();

  // Events are cleared so the second start's are compared alone; the server's request log is kept,
  // but the first start made no "/auth/validate" request, so the count of 1 belongs to the second
  // start.
  platform_->ClearEvents();
  fake_->Enqueue("/auth/client", Status(200, R"({"status": "outdated", "version": "0.9"})"));
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(SignedInAndRefreshed());
  EXPECT_EQ(1u, Requests("/auth/validate"));
  EXPECT_TRUE(Back().LoggedIn());
}

TEST_F(Startup, AnUnreadableCheckReplyEndsStartupWithTheBackEndInstalled) {
  StoredToken("usertoken1");
  fake_->Enqueue("/auth/client", Status(200, "<html>"));
  // A reply that is not JSON makes the check's parser throw out of Startup itself.
  EXPECT_THROW(Vantrell::Backend::Startup(platform_),
               boost::property_tree::json_parser::json_parser_error);
  // The back end was installed before the check, so it still exists and TearDown's Shutdown has
  // something to shut down.
  EXPECT_NO_THROW(Vantrell::Backend::Instance());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(0u, Requests("/auth/validate"));
}

// An installation file that cannot be used is told to the user interface as such, with its
// path and the reason, never as a version check's outcome; nothing is sent and no back-end
// thread starts.
TEST_F(Startup, AnUnusableInstallationFileIsToldAndNothingStarts) {
  // A folder makes the path exist without being a regular file, giving the second case its reason.
  boost::filesystem::create_directory(folder_.path / "a-folder");
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {"missing.json", "it does not exist"},
      {"a-folder", "it is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (folder_.path / c.file).string();
    ::setenv("VANTRELL_INSTALLATION", path.c_str(), 1);
    // A stored token is present, so only the installation file can be what stops the sign-in.
    StoredToken("usertoken1");
    platform_->ClearEvents();
    coretest::LogCapture log;
    Vantrell::Backend::Startup(platform_);
    // Not even the version check is sent.
    EXPECT_EQ(0u, fake_->RequestCount());
    EXPECT_EQ((Strings{"installation " + path + ": " + c.reason}), Events());
    EXPECT_FALSE(Back().IsClientValid());
    EXPECT_FALSE(Back().LoggedIn());
    const Strings lifecycle = platform_->Lifecycle();
    EXPECT_EQ(0, std::count(lifecycle.begin(), lifecycle.end(), "startup"))
        << "the platform's services started";
    // Exactly one ERROR record is expected, naming the quoted path and the same reason that the
    // user interface was given.
    size_t errors = 0;
    for (const auto& r : log.Stop()) {
      if (r.severity != "ERROR") continue;
      ++errors;
      EXPECT_EQ("Installation file \"" + path + "\" cannot be used: " + c.reason, r.text);
    }
    EXPECT_EQ(1u, errors);
    // Each round shuts down, so the next Startup begins with no back end installed.
    Vantrell::Backend::Shutdown();
  }
}

// An optional value out of range is an Error record; the start goes on with the default.
TEST_F(Startup, AnOptionalValueOutOfRangeIsAnErrorRecordAndTheStartGoesOn) {
  // SetUp wrote this file; it is read whole, a member is added, and the file is written back
  // before Startup reads it.
  const boost::filesystem::path path = folder_.path / "installation.json";
  std::string text;
  {
    std::ifstream in(path.string());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The last closing brace ends the top-level object, so the new member lands at its end; for
  // example {"a": 1} becomes {"a": 1, "idle_timeout_seconds": 301 followed by a newline and the
  // brace.
  const size_t end = text.rfind('}');
  ASSERT_NE(std::string::npos, end);
  // 301 lies one above the range of 1 to 300 that the expected record names.
  text.insert(end, ", \"idle_timeout_seconds\": 301\n");
  std::ofstream(path.string(), std::ios::trunc) << text;
  coretest::LogCapture log;
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(clock_->Settle());
  // The start goes on as it does without a stored token.
  EXPECT_EQ((Strings{"status 0", "authenticate null"}), Events());
  size_t errors = 0;
  for (const auto& r : log.Stop()) {
    if (r.severity != "ERROR") continue;
    ++errors;
    // The expected words are searched for rather than compared whole, so only they need to match.
    EXPECT_NE(std::string::npos,
              r.text.find("\"idle_timeout_seconds\" is \"301\", not a whole number of seconds "
                          "from 1 to 300; the default, 300, is used"))
        << r.text;
  }
  EXPECT_EQ(1u, errors);
}

TEST_F(Startup, SignInWithAPasswordAndWithWrongCredentials) {
  Vantrell::Backend::Startup(platform_);
  // Wrong credentials throw UnauthorizedError and leave the back end paused and signed out.
  EXPECT_THROW(Back().Login("demo@example.org", "wrong"), Exception::UnauthorizedError);
  EXPECT_TRUE(Peer::Paused(Back()));
  EXPECT_FALSE(Back().LoggedIn());

  Back().Login("demo@example.org", "demo-password");
  ASSERT_TRUE(SignedInAndRefreshed());
  // After a good sign-in the back end holds the token that the server gave for the account.
  EXPECT_EQ("usertoken1", Back().APIToken());
  EXPECT_FALSE(Peer::Paused(Back()));
}

TEST_F(Startup, AnEmptyTokenFromTheServerIsSignedOutAgainByTheRefreshes) {
  Vantrell::Backend::Startup(platform_);
  // Only the next "/auth" reply carries an empty token; Login accepts it, then the refreshes sign
  // out again, each asking for a sign-in, hence waiting for at least two such events.
  fake_->Enqueue("/auth", Status(200, R"({"api_token": ""})"));
  Back().Login("demo@example.org", "demo-password");
  ASSERT_TRUE(platform_->RunUntil(
      [&] { return platform_->Count(Kind::NeedsAuthentication) >= 2 && clock_->Running() == 0; }));
  EXPECT_FALSE(Back().LoggedIn());
  EXPECT_TRUE(Peer::Paused(Back()));
}

TEST_F(Startup, QuitWhileTrackingUploadsTheLastRecordsOfARunLetGo) {
  StoredToken("usertoken1");
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(SignedInAndRefreshed());
  Back().StartTracking(42);
  // The run began at the clock's start, 10:07:30, so five seconds are tracked.
  ASSERT_TRUE(clock_->AdvanceTo(T("2013-01-24 10:07:35")));
  coretest::LogCapture log;
  // Shutdown follows StopTracking at once and must still send the run's last record and
  // screenshot.
  Back().StopTracking();
  Vantrell::Backend::Shutdown();
  log.Stop();

  ASSERT_EQ(1u, Requests("/activities"));
  for (const auto& request : fake_->Requests()) {
    if (request.path == "/api/v1/activities") {
      EXPECT_EQ("5", request.Field("activity[tracked]"));  // 10:07:30 to 10:07:35
    }
  }
  EXPECT_EQ(1u, Requests("/screens"));
  EXPECT_EQ((Strings{"startup", "shutdown"}), platform_->Lifecycle());
  Strings order;
  for (const auto& r : log.Stop()) {
    // The network thread's "Thread Interrupt" is told apart by its thread name, since other
    // threads may log the same words.
    if (r.text == "Tracking Thread Exit" || r.text == "Capture Thread Interrupt" ||
        (r.thread == "network" && r.text == "Thread Interrupt") || r.text == "Backend Shutdown") {
      order.push_back(r.text);
    }
  }
  // Shutdown ends the tracking thread first, then the capture and the network thread, and logs
  // "Backend Shutdown" last.
  EXPECT_EQ((Strings{"Tracking Thread Exit", "Capture Thread Interrupt", "Thread Interrupt",
                     "Backend Shutdown"}),
            order);
}

TEST_F(Startup, QuitWhileSignedOutSendsNothingAndKeepsTheQueueForTheNextStart) {
  Vantrell::Backend::Startup(platform_);
  Vantrell::Backend::ActivityData record;
  record.project_id = 42;
  record.start = T("2013-01-24 10:00:00");
  Peer::Post(Back(), record);
  Peer::Notify(Back());
  // Signed out, the queued record is not sent at shutdown: the request count stays where it was.
  const size_t before = fake_->RequestCount();
  Vantrell::Backend::Shutdown();
  EXPECT_EQ(before, fake_->RequestCount());
  // A fresh Spool over the same folder reads what the back end left on disk, so the record is
  // there for the next start.
  Vantrell::Spool spool(folder_.path);
  const auto rows = spool.LoadActivities();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(T("2013-01-24 10:00:00"), rows[0].start);
}

TEST_F(Startup, QuitWaitsForATaskInsideAServerCall) {
  StoredToken("usertoken1");
  Reply slow = Status(200, R"([{"id": 42, "name": "Website"}])");
  // Only the next "/projects" reply is held back, by 300 ms of real time.
  slow.delay = std::chrono::milliseconds(300);
  fake_->Enqueue("/projects", slow);
  coretest::LogCapture log;
  Vantrell::Backend::Startup(platform_);
  // Shutdown then begins while the held reply may still be on its way.
  ASSERT_TRUE(fake_->WaitForRequests(Requests("/auth/client") + 3, std::chrono::seconds(20)));
  Vantrell::Backend::Shutdown();
  log.Stop();
  // The refresh's result was logged once, so Shutdown waited for the task rather than cutting it
  // off.
  EXPECT_EQ(1u, log.Count("Current projects: 1"));
  EXPECT_EQ(1u, log.Count("Backend Shutdown"));
}

TEST_F(Startup, QuitAbortsAnUploadThatTheServerNeverAnswers) {
  StoredToken("usertoken1");
  Reply stall = Status(201, "{}");
  // Every "/activities" reply is held for five minutes, far longer than the test waits.
  stall.delay = std::chrono::minutes(5);
  fake_->SetReply("/activities", stall);
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(SignedInAndRefreshed());
  Vantrell::Backend::ActivityData record;
  record.project_id = 42;
  record.start = T("2013-01-24 10:00:00");
  const size_t before = fake_->RequestCount();
  Peer::Post(Back(), record);
  Peer::Notify(Back());
  // The upload's request has arrived and its reply is pending.
  ASSERT_TRUE(fake_->WaitForRequests(before + 1, std::chrono::seconds(20)));

  const size_t waiting = clock_->Deadlines().size();  // the sleeping refresh and check
  coretest::LogCapture log;
  std::atomic<bool> done{false};
  // Shutdown runs on its own thread because it blocks on a grace period measured on the simulated
  // clock.
  std::thread quit([&] {
    Vantrell::Backend::Shutdown();
    done = true;
  });
  ASSERT_TRUE(clock_->WaitForDeadlines(waiting + 1));  // shutdown's grace period
  // Shutdown is still waiting out its grace period.
  EXPECT_FALSE(done);
  // Jumping 10 simulated seconds lets the grace deadline pass, so Shutdown aborts the upload and
  // returns.
  clock_->Jump(clock_->Now() + boost::posix_time::seconds(10));
  quit.join();
  log.Stop();
  // The aborted upload is logged once as a network error, never as an upload error, and it is not
  // sent again.
  EXPECT_EQ(1u, log.Count("Upload still in flight at shutdown, aborting it"));
  EXPECT_EQ(1u, log.Count("Network Error: "));
  EXPECT_EQ(0u, log.Count("Error uploading data"));
  EXPECT_EQ(before + 1, fake_->RequestCount());
}

}  // namespace
