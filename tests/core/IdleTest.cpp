// The answer to the idle prompt: the four answers with the worked example's records, and the
// cutting of kept idle time at slot ends.
#include "tests/core/TrackingFixture.hpp"

namespace {

using coretest::Peer;
using coretest::T;
using Kind = Testing::FakePlatform::Event::Kind;
using Strings = std::vector<std::string>;

class IdleAnswer : public coretest::TrackingTest {
 protected:
  // Runs the worked timeline up to the idle prompt and returns its callback.
  Vantrell::Platform::IdleCallback RunUntilPrompt() {
    // The last input at 10:14:10 makes the idle period start at 10:14:11, as the first kept piece
    // and the log line show.
    InputUntil("2013-01-24 10:14:10", "2013-01-24 10:31:05");
    backend_->StartTracking(42);
    EXPECT_TRUE(At("2013-01-24 10:31:05"));
    // Posted work must run before the NeedsIdleConfirmation event appears; its callback is the
    // answer the tests give.
    platform_->RunPosted();
    for (const auto& event : platform_->Events()) {
      if (event.kind == Kind::NeedsIdleConfirmation) return event.idle_callback;
    }
    ADD_FAILURE() << "no idle prompt";
    // An empty callback is returned after the failure; calling it would throw.
    return {};
  }
  static const Strings& Run() {
    // These are the records of the run before idle: 150 s at 10:07:30 and 251 s at 10:10:00.
    static const Strings records{"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t251 m251 k0 o251"};
    return records;
  }
  static Strings With(Strings records, const Strings& more) {
    records.insert(records.end(), more.begin(), more.end());
    return records;
  }
  // Idle from 10:14:11 to 10:31:05, cut at the 10-minute slot ends: 349 s up to 10:20, 600 s up to
  // 10:30, then 65 s.
  const Strings kept_{"42 10:14:11 t349 m0 k0 o0", "42 10:20:00 t600 m0 k0 o0",
                      "42 10:30:00 t65 m0 k0 o0"};
};

TEST_F(IdleAnswer, ContinueKeepingIdleTimeQueuesThreePiecesAndStartsANewRun) {
  auto answer = RunUntilPrompt();
  ASSERT_TRUE(At("2013-01-24 10:31:20"));  // the user takes a while to answer
  coretest::LogCapture log;
  // The first argument keeps the idle time and the second pauses, as the four tests' names pair
  // them.
  answer(true, false);
  EXPECT_EQ(With(Run(), kept_), Records());
  EXPECT_TRUE(backend_->isTracking());
  ASSERT_TRUE(At("2013-01-24 10:31:30"));
  // The new run starts when the answer is given at 10:31:20, so by 10:31:30 it counts 10 s; the
  // kept idle time is not added to it.
  EXPECT_EQ(boost::posix_time::seconds(10), backend_->TrackedProjectDuration());
  EXPECT_EQ(1u, log.Count("KeepIdle: 1 StopTracking: 0"));
  EXPECT_EQ(1u, log.Count("Idle Start: 2013-Jan-24 10:14:11 Idle_Stop: 2013-Jan-24 10:31:05 "
                          "Project: 42"));
}

TEST_F(IdleAnswer, ContinueDroppingIdleTimeOnlyStartsANewRun) {
  auto answer = RunUntilPrompt();
  answer(false, false);
  EXPECT_EQ(Run(), Records());
  EXPECT_TRUE(backend_->isTracking());
}

TEST_F(IdleAnswer, PauseDroppingIdleTimeDoesNothing) {
  auto answer = RunUntilPrompt();
  answer(false, true);
  EXPECT_EQ(Run(), Records());
  EXPECT_FALSE(backend_->isTracking());
}

TEST_F(IdleAnswer, PauseKeepingIdleTimeQueuesThePiecesOnly) {
  auto answer = RunUntilPrompt();
  answer(true, true);
  EXPECT_EQ(With(Run(), kept_), Records());
  EXPECT_FALSE(backend_->isTracking());
  // With pause, tracking stops after the prompt; "idle 1015" is the idle event this run reports.
  EXPECT_EQ((Strings{"project 42", "tracking 1", "tracking 0", "idle 1015"}), Events());
}

TEST_F(IdleAnswer, PiecesAreCutAtSlotEndsInsideThePeriodOnly) {
  struct Case {
    const char* start;
    const char* stop;
    int interval;
    Strings records;
  };
  // Case 1 lies inside one slot (390 s); an empty period gives no records; with 7-minute slots,
  // 10:57 falls in the slot running from 10:56 to 11:03, giving 360 s, then 420 s, then 120 s up
  // to 11:12.
  const Case cases[] = {
      {"2013-01-24 10:12:00", "2013-01-24 10:18:30", 10, {"42 10:12:00 t390 m0 k0 o0"}},
      {"2013-01-24 10:14:11", "2013-01-24 10:30:00", 10,
       {"42 10:14:11 t349 m0 k0 o0", "42 10:20:00 t600 m0 k0 o0"}},
      {"2013-01-24 10:20:00", "2013-01-24 10:35:00", 10,
       {"42 10:20:00 t600 m0 k0 o0", "42 10:30:00 t300 m0 k0 o0"}},
      {"2013-01-24 10:20:00", "2013-01-24 10:20:00", 10, {}},
      // Seven-minute slots: after the :56 slot ends at :03, pieces step on by 7 minutes.
      {"2013-01-24 10:57:00", "2013-01-24 11:12:00", 7,
       {"42 10:57:00 t360 m0 k0 o0", "42 11:03:00 t420 m0 k0 o0", "42 11:10:00 t120 m0 k0 o0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " to " + c.stop);
    // Each case uses a fresh back end, so one case's queue never carries into the next.
    auto backend = Peer::Create(platform_);
    Peer::HandleIdleResponse(*backend, 42, c.interval, T(c.start), T(c.stop), true, true);
    EXPECT_EQ(c.records, coretest::Describe(Peer::ActivityQueue(*backend)));
  }
}

TEST_F(IdleAnswer, ContinueForAProjectNoLongerListedStartsNothing) {
  // Only project 43 is listed, so continuing on 42 has no project to start.
  Peer::SetProjects(*backend_, {{43, {43, "Internal"}}});
  Peer::HandleIdleResponse(*backend_, 42, 10, T("2013-01-24 10:12:00"),
                           T("2013-01-24 10:13:00"), false, false);
  EXPECT_FALSE(backend_->isTracking());
  // Not even an event is raised: nothing starts, and nothing reports the unlisted project.
  EXPECT_TRUE(Events().empty());
}

}  // namespace
