// Tracking runs whose clocks part between two passes: a suspended computer (the steady sleep
// of a pass does not run while the lid is closed, the boot clock does), a wall clock set back
// or forward, and a pass that came late. Every record keeps within its slot, and no count
// exceeds its tracked seconds.
#include "tests/core/TrackingFixture.hpp"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using coretest::Peer;
using coretest::T;
using Kind = Testing::FakePlatform::Event::Kind;
using Strings = std::vector<std::string>;

class ClockJumps : public coretest::TrackingTest {
 protected:
  // Mouse input at every pass whose wall time satisfies `when`.
  void InputWhen(std::function<bool(const boost::posix_time::ptime&)> when) {
    auto clock = clock_;
    platform_->SetActivityScript([clock, when](bool& mouse, bool& keyboard) {
      mouse = when(clock->NowSeconds());
      keyboard = false;
    });
  }

  Vantrell::Platform::IdleCallback IdlePrompt(long& elapsed) {
    platform_->RunPosted();
    for (const auto& event : platform_->Events()) {
      if (event.kind != Kind::NeedsIdleConfirmation) continue;
      elapsed = event.elapsed.total_seconds();
      return event.idle_callback;
    }
    return {};
  }

  // No record is longer than the slot it starts in, nor counts more input than seconds.
  void ExpectEveryRecordWithinItsSlot(int interval = 10) {
    for (const auto& record : Peer::ActivityQueue(*backend_)) {
      const auto slot_end = Peer::TimeSlotForTime(*backend_, record.start, interval) +
                            minutes(interval);
      EXPECT_LE(record.reading.tracked, (slot_end - record.start).total_seconds())
          << coretest::Describe(record);
      EXPECT_LE(record.reading.overall, record.reading.tracked) << coretest::Describe(record);
      EXPECT_LE(record.reading.mouse, record.reading.tracked) << coretest::Describe(record);
    }
  }
};

// The lid closed for 3 h 52 min right after the last input: the pass after it comes far
// more than the idle timeout after the one before, which is idle since the last input.
TEST_F(ClockJumps, SuspendIsIdleFromTheLastInput) {
  const struct {
    const char* name;
    const char* input_returns;  // wall time
    const char* last_input;
    Strings records;
    long idle;
  } cases[] = {
      {"input as the lid opens", "2013-01-24 14:00:01", "2013-01-24 10:08:00",
       {"42 10:07:30 t31 m31 k0 o31"}, 13921},
      {"input ten minutes after", "2013-01-24 14:10:00", "2013-01-24 10:08:00",
       {"42 10:07:30 t31 m31 k0 o31"}, 14520},
      // The slot closed at the last input and is held back: cut at its own end.
      {"a record held back", "2013-01-24 14:00:01", "2013-01-24 10:10:00",
       {"42 10:07:30 t150 m150 k0 o150"}, 13921 - 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto last = T(c.last_input);
    const auto back = T(c.input_returns);
    InputWhen([last, back](const boost::posix_time::ptime& now) { return now <= last || now >= back; });
    backend_->StartTracking(42);
    ASSERT_TRUE(At(c.last_input));
    // Suspended: the wall and boot clocks move on, the pass's steady sleep does not.
    clock_->Suspend(T("2013-01-24 14:00:00") - last);
    ASSERT_TRUE(At("2013-01-24 14:00:01"));
    EXPECT_EQ(c.records, Records());
    ASSERT_TRUE(At(c.input_returns));
    ASSERT_TRUE(clock_->Advance(seconds(1)));
    EXPECT_FALSE(backend_->isTracking());

    long elapsed = 0;
    auto answer = IdlePrompt(elapsed);
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.idle, elapsed);
    EXPECT_EQ(c.records, Records());
    // Keeping it records the suspended time in pieces of at most one slot.
    answer(true, true);
    long kept = 0;
    for (const auto& record : Peer::ActivityQueue(*backend_)) kept += record.reading.tracked;
    long before = 0;
    for (const auto& record : Peer::ActivityQueue(*backend_)) {
      if (record.reading.overall > 0) before += record.reading.tracked;
    }
    EXPECT_EQ(c.idle - 1, kept - before);  // from one second after the last input
    ExpectEveryRecordWithinItsSlot();
    TearDown();
  }
}

TEST_F(ClockJumps, ClockSetBackOrForwardClosesTheRecordAndStartsANewOne) {
  const struct {
    const char* name;
    boost::posix_time::time_duration step;  // at the pass of 10:12:00
    Strings records;  // after the next slot end of the new wall time has passed
  } cases[] = {
      {"back one hour", -hours(1),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t121 m121 k0 o121",
        "42 09:12:01 t479 m479 k0 o479", "42 09:20:00 t61 m61 k0 o61"}},
      {"forward two minutes", minutes(2),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t121 m121 k0 o121",
        "42 10:14:01 t359 m359 k0 o359", "42 10:20:00 t61 m61 k0 o61"}},
      // Far beyond the idle timeout, and still no idle time: the user typed throughout.
      {"forward three hours", hours(3),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t121 m121 k0 o121",
        "42 13:12:01 t479 m479 k0 o479", "42 13:20:00 t61 m61 k0 o61"}},
      // Two passes in one second: the slot still counts no more input than its length.
      {"back half a second", -boost::posix_time::milliseconds(500),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t600 m600 k0 o600",
        "42 10:20:00 t60 m60 k0 o60"}},
      // A few seconds are the drift of a busy machine: the record runs on.
      {"forward three seconds", seconds(3),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t600 m597 k0 o597",
        "42 10:20:00 t61 m61 k0 o61"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InputWhen([](const boost::posix_time::ptime&) { return true; });
    backend_->StartTracking(42);
    ASSERT_TRUE(At("2013-01-24 10:12:00"));
    clock_->StepWallClock(c.step);
    const auto slot_end = Peer::TimeSlotForTime(*backend_, clock_->NowSeconds(), 10) + minutes(10);
    ASSERT_TRUE(clock_->AdvanceTo(slot_end + minutes(1)));
    EXPECT_TRUE(backend_->isTracking());
    long elapsed = 0;
    EXPECT_FALSE(IdlePrompt(elapsed));
    backend_->StopTracking();
    ASSERT_TRUE(coretest::WaitUntil([&] { return Peer::RunningRuns(*backend_) == 0; }));
    EXPECT_EQ(c.records, Records());
    ExpectEveryRecordWithinItsSlot();
    TearDown();
  }
}

// Idle still comes 301 seconds of passes after the last input when the clock was set back
// in between.
TEST_F(ClockJumps, IdleTimeoutCountsPassesAcrossAClockSetBack) {
  InputWhen([](const boost::posix_time::ptime& now) {
    return now >= T("2013-01-24 10:07:30") && now <= T("2013-01-24 10:12:00");
  });
  backend_->StartTracking(42);
  ASSERT_TRUE(At("2013-01-24 10:13:00"));  // 60 passes without input
  clock_->StepWallClock(-hours(1));
  ASSERT_TRUE(At("2013-01-24 09:17:00"));
  // The closed record keeps its passes without input, as a stop would.
  EXPECT_EQ((Strings{"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t181 m121 k0 o121"}),
            Records());
  ASSERT_TRUE(At("2013-01-24 09:17:01"));
  EXPECT_EQ(3u, Records().size());
  ExpectEveryRecordWithinItsSlot();
}

// A pass that comes late on a running machine (a busy processor, a stalled disk) counts the
// seconds it waited in the record it belongs to: the record runs on, and a slot closed by a
// late pass keeps its own length while the new record counts only its own seconds. So does a
// suspend shorter than the idle timeout, as seconds without input.
TEST_F(ClockJumps, ALatePassOrAShortSuspendCountsTheSecondsItWaited) {
  const struct {
    const char* name;
    const char* at;  // the pass after which the clocks part
    std::function<void(Testing::SimulatedClock&)> part;
    Strings records;  // stopped at 10:15:00: 301 seconds since 10:10:00
  } cases[] = {
      // Input flags count once for the late pass.
      {"a 7 s stall", "2013-01-24 10:12:00",
       [](Testing::SimulatedClock& c) { c.Stall(seconds(7)); },
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t301 m295 k0 o295"}},
      {"a 7 s stall across the slot's end", "2013-01-24 10:09:57",
       [](Testing::SimulatedClock& c) { c.Stall(seconds(7)); },
       {"42 10:07:30 t150 m148 k0 o148", "42 10:10:00 t301 m297 k0 o297"}},
      {"a two-minute suspend", "2013-01-24 10:12:00",
       [](Testing::SimulatedClock& c) { c.Suspend(minutes(2)); },
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t301 m181 k0 o181"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InputWhen([](const boost::posix_time::ptime&) { return true; });
    backend_->StartTracking(42);
    ASSERT_TRUE(At(c.at));
    c.part(*clock_);
    ASSERT_TRUE(clock_->Settle());
    ASSERT_TRUE(At("2013-01-24 10:15:00"));
    backend_->StopTracking();
    ASSERT_TRUE(coretest::WaitUntil([&] { return Peer::RunningRuns(*backend_) == 0; }));
    EXPECT_EQ(c.records, Records());
    TearDown();
  }
}

}  // namespace
