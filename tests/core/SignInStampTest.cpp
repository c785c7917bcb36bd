// A run's records, its screenshots and the idle time kept after it belong to the sign-in the
// run started in, however long the spool writer or the capture takes to get to them and
// whoever signs in meanwhile: they wait for their own sign-in and never go to another account.
#include <atomic>
#include <thread>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "tests/core/DurabilityFixture.hpp"

namespace {

using namespace durabilitytest;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using Write = Vantrell::SpoolWrite;

// A door that the back end's threads wait at on the simulated clock, so that the clock still
// settles while they are held, as a disk that does not answer holds them.
class Gate {
 public:
  void Pass() {
    Vantrell::Clock::Lock lock(m_lock);
    while (!m_open) Vantrell::Clock::Get()->Wait(lock, m_cond);
  }
  void Open() {
    {
      boost::lock_guard<boost::mutex> guard(m_lock);
      m_open = true;
    }
    Vantrell::Clock::Get()->NotifyAll(m_cond);
  }
  void Close() {
    boost::lock_guard<boost::mutex> guard(m_lock);
    m_open = false;
  }

 private:
  boost::mutex m_lock;
  boost::condition_variable m_cond;
  bool m_open = true;
};

// "activity" or "screen" per upload a server received, in order, with the token it came with.
Strings Uploads(const Testing::FakeApiServer& server) {
  Strings uploads;
  for (const auto& request : server.Requests()) {
    if (request.path == "/api/v1/activities") uploads.push_back("activity " + request.auth_token);
    if (request.path == "/api/v1/screens") uploads.push_back("screen " + request.auth_token);
  }
  return uploads;
}

class SignInStamps : public Durability {
 protected:
  void TearDown() override {
    // Nothing is left waiting at a door when the back end shuts down.
    for (Gate* gate : {&saves_, &posts_, &capture_, &stop_}) gate->Open();
    Durability::TearDown();
  }
  // One small monitor to capture.
  void OneScreen() {
    ImageHandling::ScreenInfo screen;
    screen.width = 16;
    screen.height = 8;
    platform_->SetScreens({screen});
  }
  // Holds each kind of spool write at its own door, and every capture at the capture's.
  void Hold() {
    for (Gate* gate : {&saves_, &posts_, &capture_}) gate->Close();
    Peer::SetWriterHook(Back(), [this](Write::Kind kind) {
      if (kind == Write::Save) saves_.Pass();
      if (kind == Write::Post) posts_.Pass();
    });
    platform_->SetCaptureHook([this] { capture_.Pass(); });
  }
  void StartWithInput() {
    Start();
    OneScreen();
    platform_->SetActivityScript([](bool& mouse, bool& keyboard) {
      mouse = true;
      keyboard = false;
    });
  }
  // Starts a run half a minute into the next slot: the slot's screenshot is not due in the
  // run's first 45 seconds, so the one asked for at a shorter run's end is its first.
  void StartRunInNextSlot() {
    const auto now = clock_->Now();
    const auto slot = Peer::TimeSlotForTime(Back(), now, 10) + minutes(10);
    ASSERT_TRUE(clock_->AdvanceTo(slot + seconds(30)));
    Back().StartTracking(42);
    ASSERT_TRUE(clock_->Settle());
  }
  bool RunEnded() {
    return platform_->RunUntil([&] { return clock_->Settle() && Peer::RunningRuns(Back()) == 0; });
  }
  bool SignedInAs(uint32_t user_id) {
    return platform_->RunUntil([&] {
      return clock_->Settle() && clock_->Running() == 0 && Peer::User(Back()).user_id == user_id;
    });
  }
  // The running rows that a crash now would leave, as the next start would queue them.
  std::vector<Vantrell::Spool::ActivityRow> WhatACrashLeaves() {
    const fs::path copy = folder_.path / "crashed";
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      if (fs::exists(storage_ / name)) fs::copy_file(storage_ / name, copy / name);
    }
    Vantrell::Spool restarted(copy);
    return restarted.LoadActivities();
  }

  Gate saves_, posts_, capture_;
  Gate stop_;  // where a stopped run waits before it hands over its last records
};

// The sign-in changes while the run's last spool writes and its last screenshot wait; a crash
// then leaves the running record under the run's sign-in, B gets none of the run's items and
// A gets them when it signs in again, the record before the screenshot.
TEST_F(SignInStamps, ARunsLateRecordsAndScreenshotWaitForItsSignInWhoeverSignsInMeanwhile) {
  Testing::FakeApiServer b{coretest::kClientToken, coretest::kClientSecret, MakeAccount(2, "b")};
  const struct {
    const char* name;
    std::function<void(Vantrell::Backend&)> change;
  } cases[] = {
      {"signed out", [](Vantrell::Backend& back) { back.Logout(); }},
      {"signed out, then B on its server",
       [&](Vantrell::Backend& back) {
         back.Logout();
         back.SetEndPoint(b.BaseUrl());
         back.Login("b@example.org", "b-password");
       }},
      {"B signed in on its server without a sign-out",
       [&](Vantrell::Backend& back) {
         back.SetEndPoint(b.BaseUrl());
         back.Login("b@example.org", "b-password");
       }},
  };
  unsigned short b_tracked = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartWithInput();
    const std::string a_key = Vantrell::Server::Instance().SignInKey();
    StartRunInNextSlot();
    Hold();
    ASSERT_TRUE(clock_->Advance(seconds(40)));  // the save at 30 seconds waits
    c.change(Back());
    ASSERT_TRUE(RunEnded());
    const bool b_signed_in = Vantrell::Server::Instance().LoggedIn();
    if (b_signed_in) {
      ASSERT_TRUE(SignedInAs(2));
    }

    saves_.Open();
    ASSERT_TRUE(clock_->Settle());
    const auto left = WhatACrashLeaves();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(a_key, left[0].signin);
    EXPECT_EQ(1u, left[0].account);
    EXPECT_EQ(42u, left[0].project_id);

    posts_.Open();
    capture_.Open();
    ASSERT_TRUE(platform_->RunUntil([&] {
      return clock_->Settle() && Peer::ActivityQueue(Back()).size() == 1 &&
             Peer::ScreenQueue(Back()).size() == 1;
    }));
    const auto record = Peer::ActivityQueue(Back())[0];
    const auto screen = Peer::ScreenQueue(Back())[0];
    EXPECT_EQ(a_key, record.signin);
    EXPECT_EQ(1u, record.account);
    EXPECT_GE(record.reading.tracked, 30);  // the whole run's, not a piece of it
    EXPECT_EQ(a_key, screen.signin);
    EXPECT_EQ(1u, screen.account);
    if (b_signed_in) {
      // B's own uploads go; the run's do not.
      PostActivity(++b_tracked);
      ASSERT_TRUE(Delivered(b, 1));
      ASSERT_TRUE(clock_->Settle());
      EXPECT_EQ((Strings{"activity " + std::to_string(b_tracked)}), Sent(b));
      b.ClearRequests();
      Back().Logout();
    }
    EXPECT_EQ(1u, Peer::ActivityQueue(Back()).size());
    EXPECT_EQ(1u, Peer::ScreenQueue(Back()).size());

    a_.ClearRequests();
    Back().SetEndPoint(a_.BaseUrl());
    Back().Login("a@example.org", "a-password");
    ASSERT_TRUE(Delivered(a_, 2));
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"activity token-a", "screen token-a"}), Uploads(a_));
    EXPECT_TRUE(Peer::ActivityQueue(Back()).empty());
    EXPECT_TRUE(Peer::ScreenQueue(Back()).empty());
    EXPECT_EQ(0u, Jpegs());
    Vantrell::Backend::Shutdown();
  }
}

// A run begun before its sign-in's user details arrived: the details come while its last
// record waits for the spool writer and its screenshot for the capture, and B signs in before
// either is queued. They still take the account, so that a later sign-in of the same account
// with another token sends them; B never does.
TEST_F(SignInStamps, AnAccountThatArrivesWhileTheLastItemsWaitCarriesThemToTheAccountsNextToken) {
  Testing::FakeApiServer::Account same = MakeAccount(1, "a");
  same.more_tokens = {"token-a2"};
  Testing::FakeApiServer a{coretest::kClientToken, coretest::kClientSecret, same};
  Testing::FakeApiServer b{coretest::kClientToken, coretest::kClientSecret, MakeAccount(2, "b")};
  coretest::WriteInstallation(folder_.path, a.BaseUrl());
  a.Enqueue("/auth/info", coretest::Status(503, "down"));
  platform_ = std::make_shared<Testing::FakePlatform>(storage_);
  OneScreen();
  platform_->SetActivityScript([](bool& mouse, bool& keyboard) {
    mouse = false;
    keyboard = true;
  });
  Vantrell::Backend::Startup(platform_);
  ASSERT_TRUE(platform_->RunUntil([&] {
    return platform_->Count(Kind::ProjectListUpdated) >= 1 && clock_->Running() == 0;
  }));
  ASSERT_EQ(0u, Peer::User(Back()).user_id);

  Back().StartTracking(42);
  ASSERT_TRUE(clock_->Settle());
  Hold();
  Back().StopTracking();
  ASSERT_TRUE(RunEnded());
  // The details are asked for again, and name account 1.
  ASSERT_TRUE(clock_->AdvanceToNextDeadline());
  ASSERT_TRUE(SignedInAs(1));

  Back().Logout();
  Back().SetEndPoint(b.BaseUrl());
  Back().Login("b@example.org", "b-password");
  ASSERT_TRUE(SignedInAs(2));
  posts_.Open();
  capture_.Open();
  ASSERT_TRUE(platform_->RunUntil([&] {
    return clock_->Settle() && Peer::ActivityQueue(Back()).size() == 1 &&
           Peer::ScreenQueue(Back()).size() == 1;
  }));
  EXPECT_EQ(1u, Peer::ActivityQueue(Back())[0].account);
  EXPECT_EQ(1u, Peer::ScreenQueue(Back())[0].account);
  PostActivity(7);
  ASSERT_TRUE(Delivered(b, 1));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 7"}), Sent(b));

  Back().Logout();
  Back().SetEndPoint(a.BaseUrl());
  Vantrell::Server::Instance().SetAPIToken("token-a2");
  Back().Login();
  ASSERT_TRUE(Delivered(a, 2));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity token-a2", "screen token-a2"}), Uploads(a));
  EXPECT_EQ((Strings{"activity 7"}), Sent(b));
}

// Records go out before screenshots: a run's last screenshot waits while its last record is
// still with the spool writer, however long that takes, and follows it.
TEST_F(SignInStamps, ARunsLastScreenshotGoesAfterItsLastRecordHoweverSlowTheSpoolWriter) {
  StartWithInput();
  StartRunInNextSlot();
  Hold();
  saves_.Open();
  capture_.Open();
  Back().StopTracking();
  ASSERT_TRUE(RunEnded());
  ASSERT_TRUE(platform_->RunUntil([&] {
    return clock_->Settle() && Peer::ScreenQueue(Back()).size() == 1;
  }));
  ASSERT_TRUE(clock_->Advance(seconds(5)));
  EXPECT_TRUE(Uploads(a_).empty());

  posts_.Open();
  ASSERT_TRUE(Delivered(a_, 2));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity token-a", "screen token-a"}), Uploads(a_));
}

// A run told to stop counts its last seconds before it hands over its last record; a
// screenshot queued meanwhile (a capture that was under way) waits for that record and follows
// it, at Stop working as at a quit. While the run merely runs, a screenshot goes at once.
TEST_F(SignInStamps, AScreenshotQueuedWhileAStoppedRunHandsOverItsLastRecordGoesAfterIt) {
  const struct {
    const char* name;
    bool quit;
  } stops[] = {{"Stop working", false}, {"quit", true}};
  for (const auto& how : stops) {
    SCOPED_TRACE(how.name);
    a_.ClearRequests();
    StartWithInput();
    StartRunInNextSlot();
    Vantrell::Backend& back = Back();
    const auto slot = Peer::TimeSlotForTime(back, clock_->Now(), 10);
    Peer::ScheduleScreenShot(back, 42, slot - minutes(10), clock_->Now());
    ASSERT_TRUE(Delivered(a_, 1));
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ((Strings{"screen token-a"}), Uploads(a_));
    EXPECT_EQ(1, Peer::RunningRuns(back));
    a_.ClearRequests();

    // This slot's capture is under way when the run is stopped, and the run is held before
    // its last record.
    capture_.Close();
    platform_->SetCaptureHook([this] { capture_.Pass(); });
    Peer::ScheduleScreenShot(back, 42, slot, clock_->Now());
    stop_.Close();
    std::atomic<bool> held{false};
    Peer::SetRunStopHook(back, [&] {
      held = true;
      stop_.Pass();
    });
    ASSERT_TRUE(clock_->Advance(seconds(5)));
    std::thread quit;
    if (how.quit) {
      quit = std::thread([] { Vantrell::Backend::Shutdown(); });
    } else {
      back.StopTracking();
    }
    ASSERT_TRUE(platform_->RunUntil([&] { return clock_->Settle() && held; }));
    capture_.Open();
    ASSERT_TRUE(platform_->RunUntil([&] {
      return clock_->Settle() && (Peer::ScreenQueue(back).size() == 1 || !Uploads(a_).empty());
    }));
    ASSERT_TRUE(clock_->Advance(seconds(5)));
    EXPECT_TRUE(Uploads(a_).empty());

    stop_.Open();
    if (how.quit) {
      quit.join();
    } else {
      ASSERT_TRUE(RunEnded());
      ASSERT_TRUE(Delivered(a_, 2));
      ASSERT_TRUE(clock_->Settle());
      EXPECT_TRUE(Peer::ScreenQueue(back).empty());
      Vantrell::Backend::Shutdown();
    }
    EXPECT_EQ((Strings{"activity token-a", "screen token-a"}), Uploads(a_));
  }
}

// The idle time the user keeps belongs to the run it was idle in, even when the answer comes
// after B has signed in.
TEST_F(SignInStamps, IdleTimeKeptAfterAnotherSignInGoesToTheRunsAccount) {
  Testing::FakeApiServer b{coretest::kClientToken, coretest::kClientSecret, MakeAccount(2, "b")};
  Start();
  const std::string a_key = Vantrell::Server::Instance().SignInKey();
  const auto started = clock_->Now();
  // Input for ten seconds, then none for ten minutes, then input again.
  platform_->SetActivityScript([&](bool& mouse, bool& keyboard) {
    const auto now = clock_->Now();
    mouse = now < started + seconds(10) || now >= started + minutes(10);
    keyboard = false;
  });
  Back().StartTracking(42);
  Vantrell::Platform::IdleCallback answer;
  ASSERT_TRUE(clock_->Advance(minutes(10) + seconds(1)));
  ASSERT_TRUE(platform_->RunUntil([&] {
    for (const auto& event : platform_->Events()) {
      if (event.kind == Kind::NeedsIdleConfirmation) answer = event.idle_callback;
    }
    return static_cast<bool>(answer);
  }));
  // What the run queued before it went idle has gone to A.
  ASSERT_TRUE(platform_->RunUntil([&] {
    return clock_->Settle() && Peer::ActivityQueue(Back()).empty() &&
           Peer::ScreenQueue(Back()).empty();
  }));

  Back().Logout();
  Back().SetEndPoint(b.BaseUrl());
  Back().Login("b@example.org", "b-password");
  ASSERT_TRUE(SignedInAs(2));
  answer(true, true);  // keep the idle time, and stop
  ASSERT_TRUE(clock_->Settle());
  const auto kept = Peer::ActivityQueue(Back());
  ASSERT_FALSE(kept.empty());
  for (const auto& record : kept) {
    EXPECT_EQ(a_key, record.signin);
    EXPECT_EQ(1u, record.account);
    EXPECT_EQ(0, record.reading.overall);
  }
  PostActivity(7);
  ASSERT_TRUE(Delivered(b, 1));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ((Strings{"activity 7"}), Sent(b));

  a_.ClearRequests();
  Back().Logout();
  Back().SetEndPoint(a_.BaseUrl());
  Back().Login("a@example.org", "a-password");
  ASSERT_TRUE(Delivered(a_, kept.size()));
  ASSERT_TRUE(clock_->Settle());
  EXPECT_EQ(Strings(kept.size(), "activity token-a"), Uploads(a_));
  EXPECT_TRUE(Peer::ActivityQueue(Back()).empty());
}

}  // namespace
