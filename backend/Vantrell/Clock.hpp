// The tracking core's one source of time: the current UTC time, the steady and boot clocks,
// and every sleep and timed wait of the core's threads. Production uses the system clocks;
// tests put in a simulated one.
#pragma once

#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace Vantrell {

// A core thread's membership of its clock. The creating thread takes it before the thread
// exists and the thread's body holds it in a ClockThreadScope, so that a simulated clock
// knows which threads may still act before time moves on.
class ClockTicket {
 public:
  virtual ~ClockTicket() = default;
  // Idempotent; also run when the last reference goes.
  virtual void Release() = 0;
};

// Holds a ticket for the life of a thread body and releases it when the body ends.
class ClockThreadScope {
 public:
  explicit ClockThreadScope(std::shared_ptr<ClockTicket> ticket);
  ~ClockThreadScope();
  ClockThreadScope(const ClockThreadScope&) = delete;
  ClockThreadScope& operator=(const ClockThreadScope&) = delete;

  // The ticket of the calling thread's body, or null.
  static ClockTicket* Current();

 private:
  std::shared_ptr<ClockTicket> m_ticket;
  ClockTicket* m_previous;
};

class Clock {
 public:
  typedef boost::unique_lock<boost::mutex> Lock;

  virtual ~Clock() = default;

  // Current UTC time: it stamps records and may jump when the time is set. Never measure a
  // wait with it.
  virtual boost::posix_time::ptime Now() = 0;
  // Current UTC time in whole seconds.
  boost::posix_time::ptime NowSeconds();
  // Time since an arbitrary origin that only moves forward and stands still while the
  // computer is suspended: what sleeps and timed waits run on.
  virtual boost::posix_time::time_duration Steady() = 0;
  // As Steady, but it runs on through a suspend; the difference of the two is time the
  // computer slept.
  virtual boost::posix_time::time_duration Boot() = 0;

  // Sleeps for a span measured from now. An interruption point even for a zero span: throws
  // boost::thread_interrupted when the thread's interruption was requested.
  virtual void SleepFor(const boost::posix_time::time_duration& span) = 0;
  // Waits on `cond` (releasing `lock` meanwhile) until woken; spurious wake-ups happen, so
  // callers test their condition in a loop. An interruption point.
  virtual void Wait(Lock& lock, boost::condition_variable& cond) = 0;
  // As Wait, for at most `span`; false when the span ran out.
  virtual bool WaitFor(Lock& lock, boost::condition_variable& cond,
                       const boost::posix_time::time_duration& span) = 0;
  // Waits on `cond` until `span` has passed on the steady clock or `done()` holds (tested
  // with `lock` held, before every wait); true when `done()` ended it. An interruption point.
  template <typename Done>
  bool WaitSteadyFor(Lock& lock, boost::condition_variable& cond,
                     const boost::posix_time::time_duration& span, Done done) {
    const boost::posix_time::time_duration until = Steady() + span;
    while (!done()) {
      const boost::posix_time::time_duration left = until - Steady();
      if (left.is_negative() || left.ticks() == 0) return false;
      WaitFor(lock, cond, left);
    }
    return true;
  }
  // Wakes every waiter of `cond`; core code wakes through this rather than the condition.
  virtual void NotifyAll(boost::condition_variable& cond) = 0;
  // Requests the interruption of a core thread.
  virtual void Interrupt(boost::thread& thread) = 0;
  // Taken by the creating thread before it starts a core thread; may be null.
  virtual std::shared_ptr<ClockTicket> NewThreadTicket() = 0;

  // The process-wide clock: the system clock unless a test has put in another. A back end
  // keeps the clock it was created with.
  static std::shared_ptr<Clock> Get();
  // Null puts the system clock back.
  static void Set(std::shared_ptr<Clock> clock);
};

// The real UTC clock with steady sleeps, so that changes of the system time do not move them:
// CLOCK_MONOTONIC for Steady and the waits, CLOCK_BOOTTIME for Boot.
class SystemClock : public Clock {
 public:
  boost::posix_time::ptime Now() override;
  boost::posix_time::time_duration Steady() override;
  boost::posix_time::time_duration Boot() override;
  void SleepFor(const boost::posix_time::time_duration& span) override;
  void Wait(Lock& lock, boost::condition_variable& cond) override;
  bool WaitFor(Lock& lock, boost::condition_variable& cond,
               const boost::posix_time::time_duration& span) override;
  void NotifyAll(boost::condition_variable& cond) override;
  void Interrupt(boost::thread& thread) override;
  std::shared_ptr<ClockTicket> NewThreadTicket() override;
};

}  // namespace Vantrell
