// Tracking runs whose clocks part between two passes: a suspended computer (the steady sleep
// of a pass does not run while the lid is closed, the boot clock does), a wall clock set back
// or forward, and a pass that came late; and runs whose passes keep coming early or late.
// Every record keeps within its slot and within the time its run spent there, and no count
// exceeds its tracked seconds.
#include "tests/core/TrackingFixture.hpp"

#include <random>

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
      // The slot closed at the last input and is held back: cut at its own end, and the
      // next slot's record keeps the second of that input.
      {"a record held back", "2013-01-24 14:00:01", "2013-01-24 10:10:00",
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t1 m1 k0 o1"}, 13921 - 120},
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
        "42 09:12:01 t479 m479 k0 o479", "42 09:20:00 t60 m60 k0 o60"}},
      {"forward two minutes", minutes(2),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t121 m121 k0 o121",
        "42 10:14:01 t359 m359 k0 o359", "42 10:20:00 t60 m60 k0 o60"}},
      // Far beyond the idle timeout, and still no idle time: the user typed throughout.
      {"forward three hours", hours(3),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t121 m121 k0 o121",
        "42 13:12:01 t479 m479 k0 o479", "42 13:20:00 t60 m60 k0 o60"}},
      // Two passes in one second: the slot still counts no more input than its length.
      {"back half a second", -boost::posix_time::milliseconds(500),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t600 m600 k0 o600",
        "42 10:20:00 t60 m60 k0 o60"}},
      // A few seconds are the drift of a busy machine: the record runs on, and counts the
      // 597 seconds that passed until the clock showed its slot's end.
      {"forward three seconds", seconds(3),
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t597 m597 k0 o597",
        "42 10:20:00 t60 m60 k0 o60"}},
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
  // The record closed by the step is held back, as a slot's is, until input or idle time.
  EXPECT_EQ((Strings{"42 10:07:30 t150 m150 k0 o150"}), Records());
  ASSERT_TRUE(At("2013-01-24 09:17:01"));
  // Idle: it ends one second after the last input, and the record begun at the step, after
  // that input, has no time.
  EXPECT_EQ((Strings{"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t121 m121 k0 o121"}),
            Records());
  ExpectEveryRecordWithinItsSlot();
}

// A pass that comes late on a running machine (a busy processor, a stalled disk) counts the
// seconds it waited in the records they belong to: the record runs on, and a slot closed by a
// late pass keeps its own length while the new record counts only its own seconds. Input read
// without its times stands for the pass's last three seconds only. A suspend shorter than the
// idle timeout counts as seconds without input.
TEST_F(ClockJumps, ALatePassOrAShortSuspendCountsTheSecondsItWaited) {
  const struct {
    const char* name;
    const char* at;  // the pass after which the clocks part
    std::function<void(Testing::SimulatedClock&)> part;
    Strings records;  // stopped at 10:15:00: 300 seconds since 10:10:00
  } cases[] = {
      // Seven seconds counted, the last three of them with input.
      {"a 7 s stall", "2013-01-24 10:12:00",
       [](Testing::SimulatedClock& c) { c.Stall(seconds(7)); },
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t300 m297 k0 o297"}},
      // The two seconds the closed slot lacked are counted, without input: the late pass's
      // input is the new slot's.
      {"a 7 s stall across the slot's end", "2013-01-24 10:09:57",
       [](Testing::SimulatedClock& c) { c.Stall(seconds(7)); },
       {"42 10:07:30 t150 m148 k0 o148", "42 10:10:00 t300 m299 k0 o299"}},
      {"a two-minute suspend", "2013-01-24 10:12:00",
       [](Testing::SimulatedClock& c) { c.Suspend(minutes(2)); },
       {"42 10:07:30 t150 m150 k0 o150", "42 10:10:00 t300 m181 k0 o181"}},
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

// A simulated clock on which each one-second sleep (the pause between two tracking passes)
// lasts the next span of a script instead, as on a machine that wakes the thread early or late.
class PacedClock : public Testing::SimulatedClock {
 public:
  using SimulatedClock::SimulatedClock;

  void SetPace(std::function<boost::posix_time::time_duration()> next) {
    boost::lock_guard<boost::mutex> guard(m_lock);
    m_next = std::move(next);
  }

  void SleepFor(const boost::posix_time::time_duration& span) override {
    boost::posix_time::time_duration paced = span;
    {
      boost::lock_guard<boost::mutex> guard(m_lock);
      if (m_next && span == seconds(1)) paced = m_next();
    }
    SimulatedClock::SleepFor(paced);
  }

 private:
  boost::mutex m_lock;
  std::function<boost::posix_time::time_duration()> m_next;
};

class PacedPasses : public coretest::TrackingTest {
 protected:
  void SetUp() override {
    TrackingTest::SetUp();
    backend_.reset();
    paced_ = std::make_shared<PacedClock>(start_);
    clock_ = paced_;
    Vantrell::Clock::Set(clock_);
    backend_ = Peer::Create(platform_);
    Peer::SetProjects(*backend_, {{42, {42, "Website"}}});
    // The user types and moves the mouse throughout.
    platform_->SetActivityScript([](bool& mouse, bool& keyboard) { mouse = keyboard = true; });
  }

  // Runs project 42 from `from` to `to` with passes `pace` apart and returns what it queued.
  std::vector<coretest::Activity> Run(const boost::posix_time::ptime& from,
                                      const boost::posix_time::ptime& to,
                                      std::function<boost::posix_time::time_duration()> pace) {
    paced_->SetPace(std::move(pace));
    EXPECT_TRUE(clock_->AdvanceTo(from));
    backend_->StartTracking(42);
    EXPECT_TRUE(clock_->AdvanceTo(to));
    backend_->StopTracking();
    EXPECT_TRUE(coretest::WaitUntil([&] { return Peer::RunningRuns(*backend_) == 0; }));
    return Peer::ActivityQueue(*backend_);
  }

  // Every slot the run touched has one record, and each of its four counters lies within one
  // second below the whole seconds the run spent in that slot, never above.
  void ExpectTheTimeSpent(const std::vector<coretest::Activity>& records,
                          const boost::posix_time::ptime& from,
                          const boost::posix_time::ptime& to) {
    std::vector<boost::posix_time::ptime> starts;
    for (auto slot = Peer::TimeSlotForTime(*backend_, from, 10); slot < to; slot += minutes(10)) {
      starts.push_back(std::max(slot, from));
    }
    ASSERT_EQ(starts.size(), records.size()) << testing::PrintToString(coretest::Describe(records));
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& record = records[i];
      EXPECT_EQ(starts[i], record.start) << coretest::Describe(record);
      const auto slot_end = Peer::TimeSlotForTime(*backend_, record.start, 10) + minutes(10);
      const long spent = (std::min(to, slot_end) - record.start).total_seconds();
      for (const long counter : {long(record.reading.tracked), long(record.reading.overall),
                                 long(record.reading.mouse), long(record.reading.keyboard)}) {
        EXPECT_LE(counter, spent) << coretest::Describe(record) << " spent " << spent;
        EXPECT_GE(counter, spent - 1) << coretest::Describe(record) << " spent " << spent;
      }
    }
  }

  std::shared_ptr<PacedClock> paced_;
};

// Passes that keep coming early or late count the time that passed, no more and not a second
// less, in a run stopped in the middle of a slot and in one stopped 2.4 s before a slot's end,
// each across the end of the slot it started in.
TEST_F(PacedPasses, RecordsCountTheTimeSpentWhateverThePace) {
  using boost::posix_time::milliseconds;
  const struct {
    const char* name;
    std::function<std::function<boost::posix_time::time_duration()>()> pace;
  } paces[] = {
      {"0.9 s", [] { return [] { return milliseconds(900); }; }},
      {"1.0 s", [] { return [] { return milliseconds(1000); }; }},
      {"1.499 s", [] { return [] { return milliseconds(1499); }; }},
      {"1.5 s", [] { return [] { return milliseconds(1500); }; }},
      {"1.6 s", [] { return [] { return milliseconds(1600); }; }},
      {"2.5 s", [] { return [] { return milliseconds(2500); }; }},
      {"0.8-1.7 s at random", [] {
         auto draw = std::make_shared<std::mt19937>(20130124u);
         return [draw] {
           return milliseconds(std::uniform_int_distribution<int>(800, 1700)(*draw));
         };
       }},
  };
  const struct {
    const char* name;
    const char* from;
    const char* to;
  } runs[] = {
      {"stopped mid-slot", "2013-01-24 10:07:30", "2013-01-24 10:14:47.300"},
      {"stopped 2.4 s before the slot's end", "2013-01-24 10:07:30", "2013-01-24 10:19:57.600"},
  };
  for (const auto& pace : paces) {
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(pace.name) + ", " + run.name);
      SetUp();
      const auto records = Run(T(run.from), T(run.to), pace.pace());
      ExpectTheTimeSpent(records, T(run.from), T(run.to));
      TearDown();
    }
  }
}

// A run of 57.6 s whose passes come every 1.6 s counts 57 seconds, not the 73 that one pass
// rounded up to two seconds at a time would give.
TEST_F(PacedPasses, ARunOfPassesLateByMoreThanHalfASecondCountsNoSecondItDidNotSpend) {
  const auto from = T("2013-01-24 10:09:00");
  const auto to = T("2013-01-24 10:09:57.600");
  const auto records = Run(from, to, [] { return boost::posix_time::milliseconds(1600); });
  EXPECT_EQ((Strings{"42 10:09:00 t57 m57 k57 o57"}), coretest::Describe(records));
}

}  // namespace
