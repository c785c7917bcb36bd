// The clock seam: the system clock's interruptible sleeps and waits, and the simulated
// clock that the other core tests rely on to replay timelines.
#include <atomic>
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

}  // namespace
