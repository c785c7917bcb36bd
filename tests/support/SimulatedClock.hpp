// A clock for tests that moves only when told to. It knows the tracking core's threads by
// their clock tickets, so a test can let every thread finish what is due at one instant
// before time moves on: the worked timelines replay exactly and in milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "backend/Vantrell/Clock.hpp"

namespace Testing {

class SimulatedClock : public Vantrell::Clock {
 public:
  explicit SimulatedClock(const boost::posix_time::ptime& start);
  ~SimulatedClock() override;

  boost::posix_time::ptime Now() override;
  boost::posix_time::time_duration Steady() override;
  boost::posix_time::time_duration Boot() override;
  void SleepFor(const boost::posix_time::time_duration& span) override;
  void Wait(Lock& lock, boost::condition_variable& cond) override;
  bool WaitFor(Lock& lock, boost::condition_variable& cond,
               const boost::posix_time::time_duration& span) override;
  void NotifyAll(boost::condition_variable& cond) override;
  void Interrupt(boost::thread& thread) override;
  std::shared_ptr<Vantrell::ClockTicket> NewThreadTicket() override;

  // Waits in real time until every core thread of this clock is waiting on it or has ended.
  // False when that did not happen within `timeout`.
  bool Settle(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Moves to `target`, stopping at every deadline on the way: the threads due then are woken
  // and allowed to settle before time goes on. False when a thread did not settle in time.
  bool AdvanceTo(const boost::posix_time::ptime& target,
                 std::chrono::milliseconds timeout = kDefaultTimeout);
  bool Advance(const boost::posix_time::time_duration& span,
               std::chrono::milliseconds timeout = kDefaultTimeout);
  // Moves to the earliest pending deadline (if any) and settles.
  bool AdvanceToNextDeadline(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sets the time at once and wakes whoever is due, without waiting for anyone: for a test
  // whose thread is stuck in a call that no clock ends. An earlier time sets the clock back.
  void Jump(const boost::posix_time::ptime& target);

  // Sets the wall clock (what Now reads) forward or back by `step` without moving the steady
  // and boot clocks, which sleeps and timed waits run on, as NTP or a user setting the time
  // does. Times given to AdvanceTo and Jump, and the deadlines listed, are wall times.
  void StepWallClock(const boost::posix_time::time_duration& step);
  // A computer suspended for `span`: the wall and boot clocks move on by it, the steady clock
  // (and every sleep and timed wait) does not, so nobody wakes for it.
  void Suspend(const boost::posix_time::time_duration& span);
  // A computer too busy to run the core's threads for `span`: every clock moves on by it at
  // once, and whoever became due meanwhile wakes late, at its end.
  void Stall(const boost::posix_time::time_duration& span);

  // The pending deadlines of timed waits and sleeps, earliest first.
  std::vector<boost::posix_time::ptime> Deadlines();
  // Waits in real time until at least `count` timed waits are pending.
  bool WaitForDeadlines(size_t count, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Core threads that are running (not waiting on the clock).
  int Running();
  // How often NotifyAll was called for `cond`.
  size_t Notifications(const boost::condition_variable* cond);

  static constexpr std::chrono::milliseconds kDefaultTimeout{20000};

  struct State;

 private:
  void advanceLocked(const boost::posix_time::ptime& target);
  bool isParticipant() const;

  std::shared_ptr<State> m_state;
};

}  // namespace Testing
