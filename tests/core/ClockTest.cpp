// The clock seam: the system clock's interruptible sleeps and waits, and the simulated
// clock that the other core tests rely on to replay timelines.
#include <atomic>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "backend/Vantrell/Clock.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using coretest::T;

TEST(SystemClock, SleepsAndWaitsEndOnInterruption) {
  Vantrell::SystemClock clock;
  std::atomic<int> interrupted{0};
  boost::mutex lock;
  boost::condition_variable cond;
  boost::thread sleeper([&] {
    try {
      clock.SleepFor(boost::posix_time::hours(1));
    } catch (const boost::thread_interrupted&) {
      ++interrupted;
    }
    try {
      Vantrell::Clock::Lock held(lock);
      clock.WaitFor(held, cond, boost::posix_time::hours(1));
    } catch (const boost::thread_interrupted&) {
      ++interrupted;
    }
  });
  clock.Interrupt(sleeper);
  ASSERT_TRUE(coretest::WaitUntil([&] { return interrupted >= 1; }));
  clock.Interrupt(sleeper);
  sleeper.join();
  EXPECT_EQ(2, interrupted);
}

TEST(SystemClock, ZeroSleepIsAnInterruptionPoint) {
  Vantrell::SystemClock clock;
  bool thrown = false;
  boost::thread t([&] {
    try {
      while (!boost::this_thread::interruption_requested()) boost::this_thread::yield();
      clock.SleepFor(seconds(0));
    } catch (const boost::thread_interrupted&) {
      thrown = true;
    }
  });
  t.interrupt();
  t.join();
  EXPECT_TRUE(thrown);
}

TEST(SimulatedClock, ReplaysOneSecondStepsAtExactTimes) {
  auto clock = std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:07:30"));
  std::vector<ptime> seen;
  auto ticket = clock->NewThreadTicket();
  boost::thread worker([&, ticket] {
    Vantrell::ClockThreadScope scope(ticket);
    for (int i = 0; i < 5; ++i) {
      clock->SleepFor(seconds(1));
      seen.push_back(clock->NowSeconds());
    }
  });
  ASSERT_TRUE(clock->AdvanceTo(T("2013-01-24 10:07:40")));
  worker.join();
  const std::vector<ptime> expected{T("2013-01-24 10:07:31"), T("2013-01-24 10:07:32"),
                                    T("2013-01-24 10:07:33"), T("2013-01-24 10:07:34"),
                                    T("2013-01-24 10:07:35")};
  EXPECT_EQ(expected, seen);
  EXPECT_EQ(T("2013-01-24 10:07:40"), clock->Now());
}

TEST(SimulatedClock, TimedWaitEndsByNotifyByDeadlineOrByInterruption) {
  auto clock = std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:00:00"));
  boost::mutex lock;
  boost::condition_variable cond;
  std::vector<std::string> outcomes;
  auto ticket = clock->NewThreadTicket();
  boost::thread worker([&, ticket] {
    Vantrell::ClockThreadScope scope(ticket);
    Vantrell::Clock::Lock held(lock);
    for (int i = 0; i < 3; ++i) {
      try {
        const bool notified = clock->WaitFor(held, cond, seconds(30));
        outcomes.push_back(notified ? "notified" : "deadline " +
                                                       boost::posix_time::to_simple_string(clock->Now()));
      } catch (const boost::thread_interrupted&) {
        outcomes.push_back("interrupted");
      }
    }
  });
  ASSERT_TRUE(clock->WaitForDeadlines(1));
  clock->NotifyAll(cond);
  ASSERT_TRUE(clock->Settle());
  ASSERT_TRUE(clock->AdvanceTo(T("2013-01-24 10:00:45")));
  ASSERT_TRUE(clock->WaitForDeadlines(1));
  clock->Interrupt(worker);
  worker.join();
  const std::vector<std::string> expected{"notified", "deadline 2013-Jan-24 10:00:30",
                                          "interrupted"};
  EXPECT_EQ(expected, outcomes);
}

// A wall clock set back or forward (or a suspended computer, to a steady sleep) moves what
// Now reads and leaves the sleeps where they were.
TEST(SimulatedClock, SteppingTheWallClockLeavesSleepsAlone) {
  auto clock = std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:00:00"));
  std::vector<ptime> seen;
  auto ticket = clock->NewThreadTicket();
  boost::thread worker([&, ticket] {
    Vantrell::ClockThreadScope scope(ticket);
    for (int i = 0; i < 2; ++i) {
      clock->SleepFor(seconds(10));
      seen.push_back(clock->NowSeconds());
    }
  });
  ASSERT_TRUE(clock->WaitForDeadlines(1));
  clock->StepWallClock(-boost::posix_time::hours(1));
  EXPECT_EQ(T("2013-01-24 09:00:00"), clock->Now());
  EXPECT_EQ((std::vector<ptime>{T("2013-01-24 09:00:10")}), clock->Deadlines());
  ASSERT_TRUE(clock->AdvanceTo(T("2013-01-24 09:00:05")));
  EXPECT_TRUE(seen.empty());
  clock->StepWallClock(boost::posix_time::hours(4));
  ASSERT_TRUE(clock->AdvanceTo(T("2013-01-24 13:00:20")));
  worker.join();
  EXPECT_EQ((std::vector<ptime>{T("2013-01-24 13:00:10"), T("2013-01-24 13:00:20")}), seen);
}

// The three clocks apart: a wall clock set moves only Now; a suspend moves Now and Boot and
// wakes nobody; a stall moves all three at once and wakes the due sleeper once, late.
TEST(SimulatedClock, StepsSuspendsAndStallsMoveTheirOwnClocks) {
  auto clock = std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:00:00"));
  std::vector<ptime> woke;
  auto ticket = clock->NewThreadTicket();
  boost::thread worker([&, ticket] {
    Vantrell::ClockThreadScope scope(ticket);
    clock->SleepFor(seconds(10));
    woke.push_back(clock->NowSeconds());
  });
  ASSERT_TRUE(clock->WaitForDeadlines(1));
  const struct {
    const char* name;
    std::function<void()> act;
    ptime wall;
    long steady, boot;  // seconds
    size_t woken;
  } cases[] = {
      {"set back", [&] { clock->StepWallClock(-boost::posix_time::hours(1)); },
       T("2013-01-24 09:00:00"), 0, 0, 0},
      {"suspended", [&] { clock->Suspend(boost::posix_time::hours(4)); },
       T("2013-01-24 13:00:00"), 0, 14400, 0},
      {"stalled", [&] { clock->Stall(seconds(17)); }, T("2013-01-24 13:00:17"), 17, 14417, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    ASSERT_TRUE(clock->Settle());
    EXPECT_EQ(c.wall, clock->Now());
    EXPECT_EQ(c.steady, clock->Steady().total_seconds());
    EXPECT_EQ(c.boot, clock->Boot().total_seconds());
    EXPECT_EQ(c.woken, woke.size());
  }
  worker.join();
  EXPECT_EQ((std::vector<ptime>{T("2013-01-24 13:00:17")}), woke);
}

// The system's steady and boot clocks never run back, and boot time is never behind.
TEST(SystemClock, SteadyAndBootClocksRunForward) {
  Vantrell::SystemClock clock;
  const auto steady = clock.Steady();
  const auto boot = clock.Boot();
  clock.SleepFor(boost::posix_time::milliseconds(20));
  EXPECT_GE((clock.Steady() - steady).total_milliseconds(), 20);
  EXPECT_GE((clock.Boot() - boot).total_milliseconds(), 20);
  EXPECT_GE(clock.Boot(), clock.Steady());
}

}  // namespace
