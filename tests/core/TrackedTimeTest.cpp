// How much time a run's records and its kept idle time add up to when the clocks part: a wall
// clock set during idle time or on waking, a suspend or a stall across a slot's end followed by
// idle time, a stop in the first second or just after waking, and a process that could not
// run while input came. Every case runs the real tracking thread on the simulated clock.
#include "tests/core/TrackingFixture.hpp"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using coretest::Peer;
using coretest::T;
using Kind = Testing::FakePlatform::Event::Kind;
using Strings = std::vector<std::string>;

class TrackedTime : public coretest::TrackingTest {
 protected:
  // Mouse input at the passes whose time since the start, on the boot clock (which setting
  // the wall clock does not move), satisfies `when`.
  void InputAfterStart(std::function<bool(long)> when) {
    auto clock = clock_;
    const time_duration boot0 = clock_->Boot();
    platform_->SetActivityScript([clock, boot0, when](bool& mouse, bool& keyboard) {
      mouse = when((clock->Boot() - boot0).total_seconds());
      keyboard = false;
    });
  }

  // The idle question's callback and the idle time it tells, once the run asked it.
  Vantrell::Platform::IdleCallback Prompt(long* elapsed = nullptr) {
    platform_->RunPosted();
    for (const auto& event : platform_->Events()) {
      if (event.kind != Kind::NeedsIdleConfirmation) continue;
      if (elapsed) *elapsed = event.elapsed.total_seconds();
      return event.idle_callback;
    }
    return {};
  }

  long Total() {
    long total = 0;
    for (const auto& record : Peer::ActivityQueue(*backend_)) total += record.reading.tracked;
    return total;
  }

  void Stop() {
    backend_->StopTracking();
    ASSERT_TRUE(coretest::WaitUntil([&] { return Peer::RunningRuns(*backend_) == 0; }));
  }
};

// Input until 10:15:00, the clock set at 10:18:00 (before idle is found), input back at
// 10:30:00 as the boot clock counts: 1,350 s passed since the start at 10:07:30, of which
// 451 s up to one second after the last input.
TEST_F(TrackedTime, AClockStepBeforeIdleIsFoundCountsTheIdleTimeOnce) {
  const struct {
    const char* name;
    time_duration step;
    bool keep;
    long total;
  } cases[] = {
      {"no step, kept", seconds(0), true, 1350},
      {"no step, discarded", seconds(0), false, 451},
      {"forward 1 h, kept", hours(1), true, 1350},
      {"forward 1 h, discarded", hours(1), false, 451},
      {"back 1 h, kept", -hours(1), true, 1350},
      {"back 1 h, discarded", -hours(1), false, 451},
      {"forward 2 min, kept", minutes(2), true, 1350},
      {"back 10 min, discarded", -minutes(10), false, 451},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InputAfterStart([](long s) { return s <= 450 || s >= 1350; });
    backend_->StartTracking(42);
    ASSERT_TRUE(At("2013-01-24 10:18:00"));
    clock_->StepWallClock(c.step);
    ASSERT_TRUE(clock_->AdvanceTo(T("2013-01-24 10:30:00") + c.step));
    long elapsed = 0;
    auto answer = Prompt(&elapsed);
    ASSERT_TRUE(answer);
    EXPECT_EQ(1350 - 450, elapsed);
    answer(c.keep, true);
    EXPECT_EQ(c.total, Total()) << testing::PrintToString(Records());
    TearDown();
  }
}

// A computer that wakes across a slot's end and has its clock corrected on waking, or a
// stall with a step: the seconds after the slot's end go to the next slot's record. Input at
// every pass; stopped at 10:15:00 on the boot clock, 450 s after the start.
TEST_F(TrackedTime, ALatePassThatSeesAClockStepKeepsTheSecondsAfterItsSlotsEnd) {
  const struct {
    const char* name;
    std::function<void(Testing::SimulatedClock&)> part;
  } cases[] = {
      {"240 s suspend, +8 s step",
       [](Testing::SimulatedClock& c) { c.Suspend(seconds(240)); c.StepWallClock(seconds(8)); }},
      {"240 s suspend, -8 s step",
       [](Testing::SimulatedClock& c) { c.Suspend(seconds(240)); c.StepWallClock(-seconds(8)); }},
      {"200 s stall, +59 s step",
       [](Testing::SimulatedClock& c) { c.StepWallClock(seconds(59)); c.Stall(seconds(200)); }},
      {"200 s stall, -59 s step",
       [](Testing::SimulatedClock& c) { c.StepWallClock(-seconds(59)); c.Stall(seconds(200)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InputAfterStart([](long) { return true; });
    const time_duration boot0 = clock_->Boot();
    backend_->StartTracking(42);
    ASSERT_TRUE(At("2013-01-24 10:08:30"));
    c.part(*clock_);
    ASSERT_TRUE(clock_->Settle());
    while (clock_->Boot() - boot0 < seconds(450)) ASSERT_TRUE(clock_->AdvanceToNextDeadline());
    Stop();
    const auto records = Peer::ActivityQueue(*backend_);
    // The 150 s of the first slot and the rest in records of their own, within a second
    // per record of the 450 s spent.
    EXPECT_GE(Total(), 450 - long(records.size())) << testing::PrintToString(Records());
    EXPECT_LE(Total(), 450) << testing::PrintToString(Records());
    EXPECT_EQ("42 10:07:30 t150", Records().at(0).substr(0, 16));
    TearDown();
  }
}

// Idle found while the record of the slot that ended during a suspend or stall is held back:
// the input on waking is in the new slot, and its record keeps the seconds up to it.
TEST_F(TrackedTime, IdleFoundWhileASlotsRecordIsHeldKeepsTheNewSlotsSecondsToTheLastInput) {
  const struct {
    const char* name;
    std::function<void(Testing::SimulatedClock&)> part;
    long woke;  // seconds after the start: the pass on waking, the last input
  } cases[] = {
      // The pass's steady sleep of one second runs after the suspend.
      {"240 s suspend", [](Testing::SimulatedClock& c) { c.Suspend(seconds(240)); }, 301},
      {"120 s stall", [](Testing::SimulatedClock& c) { c.Stall(seconds(120)); }, 180},
  };
  for (const auto& c : cases) {
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", kept" : ", discarded"));
      SetUp();
      // Start at 10:07:30; input until the part at 10:08:30 and on waking only; back at 1,200 s.
      const long woke = c.woke;
      InputAfterStart([woke](long s) { return s <= 60 || s == woke || s >= 1200; });
      const time_duration boot0 = clock_->Boot();
      backend_->StartTracking(42);
      ASSERT_TRUE(At("2013-01-24 10:08:30"));
      c.part(*clock_);
      ASSERT_TRUE(clock_->Settle());
      while (!Prompt()) ASSERT_TRUE(clock_->AdvanceToNextDeadline());
      const long spent = (clock_->Boot() - boot0).total_seconds();
      auto answer = Prompt();
      answer(keep, true);
      // Kept: all the time spent; discarded: up to one second after the input on waking.
      EXPECT_EQ(keep ? spent : woke + 1, Total()) << testing::PrintToString(Records());
      TearDown();
    }
  }
}

// Started with a click and stopped within its first second: one record of that second and
// its click, never one of no time.
TEST_F(TrackedTime, ARunStoppedInItsFirstSecondKeepsItsSecondAndItsClick) {
  platform_->AddInput(true, false);
  backend_->StartTracking(42);
  ASSERT_TRUE(clock_->Settle());
  ASSERT_TRUE(clock_->Advance(boost::posix_time::milliseconds(400)));
  Stop();
  EXPECT_EQ((Strings{"42 10:07:30 t1 m1 k0 o1"}), Records());
}

// Stopped after waking from a two-minute suspend, before the next pass: the suspended time
// counts without input, as it would had a pass come.
TEST_F(TrackedTime, AStopJustAfterAShortSuspendKeepsTheSuspendedTime) {
  InputAfterStart([](long) { return true; });
  backend_->StartTracking(42);
  ASSERT_TRUE(At("2013-01-24 10:12:00"));
  clock_->Suspend(minutes(2));
  Stop();
  EXPECT_EQ((Strings{"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t240 m121 k0 o121"}),
            Records());
}

// A process that could not run (stopped, a paused virtual machine) while the input flags
// were raised: read without its times, that input stands for the last seconds only, and a
// gap longer than the idle timeout ends in the idle question.
TEST_F(TrackedTime, AStoppedProcessIsCreditedAFewSecondsOfInputAndALongStopIsIdle) {
  const struct {
    const char* name;
    long stopped;
    bool idle;
  } cases[] = {{"30 s", 30, false}, {"299 s", 299, false}, {"400 s", 400, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InputAfterStart([](long) { return true; });
    backend_->StartTracking(42);
    ASSERT_TRUE(At("2013-01-24 10:11:00"));
    clock_->Stall(seconds(c.stopped));
    ASSERT_TRUE(clock_->Settle());
    ASSERT_TRUE(clock_->Advance(seconds(1)));
    long elapsed = 0;
    const bool asked = static_cast<bool>(Prompt(&elapsed));
    EXPECT_EQ(c.idle, asked);
    if (asked) {
      // Idle since the pass before the stop, and the records end one second after it.
      EXPECT_EQ(c.stopped, elapsed);
      EXPECT_EQ((Strings{"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t61 m61 k0 o61"}),
                Records());
    } else {
      Stop();
      const auto records = Peer::ActivityQueue(*backend_);
      ASSERT_EQ(2u, records.size()) << testing::PrintToString(Records());
      // 61 s up to the pass before the stop, then the stopped seconds, of which three with
      // input, and the pass after them (its input counted ahead of the stop).
      EXPECT_EQ(61 + c.stopped, records[1].reading.tracked) << testing::PrintToString(Records());
      EXPECT_EQ(61 + 3 + 1, records[1].reading.mouse);
    }
    TearDown();
  }
}

}  // namespace
