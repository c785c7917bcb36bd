// The process-wide clock and the system clock.
#include "backend/Vantrell/Clock.hpp"

#include <time.h>

#include <mutex>

#include <boost/chrono/duration.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>

namespace Vantrell {

namespace {

thread_local ClockTicket* current_ticket = nullptr;

std::mutex clock_lock;

std::shared_ptr<Clock>& ClockSlot() {
  static std::shared_ptr<Clock> slot = std::make_shared<SystemClock>();
  return slot;
}

boost::chrono::microseconds ToChrono(const boost::posix_time::time_duration& span) {
  const int64_t micros = span.is_negative() ? 0 : span.total_microseconds();
  return boost::chrono::microseconds(micros);
}

boost::posix_time::time_duration Read(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);
  return boost::posix_time::seconds(static_cast<long>(now.tv_sec)) +
         boost::posix_time::microseconds(now.tv_nsec / 1000);
}

}  // namespace

ClockThreadScope::ClockThreadScope(std::shared_ptr<ClockTicket> ticket)
    : m_ticket(std::move(ticket)), m_previous(current_ticket) {
  current_ticket = m_ticket.get();
}

ClockThreadScope::~ClockThreadScope() {
  current_ticket = m_previous;
  if (m_ticket) m_ticket->Release();
}

ClockTicket* ClockThreadScope::Current() { return current_ticket; }

boost::posix_time::ptime Clock::NowSeconds() {
  const boost::posix_time::ptime now = Now();
  const boost::posix_time::time_duration tod = now.time_of_day();
  return boost::posix_time::ptime(
      now.date(), boost::posix_time::seconds(static_cast<long>(tod.total_seconds())));
}

std::shared_ptr<Clock> Clock::Get() {
  std::lock_guard<std::mutex> guard(clock_lock);
  return ClockSlot();
}

void Clock::Set(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> guard(clock_lock);
  ClockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

boost::posix_time::ptime SystemClock::Now() {
  return boost::posix_time::microsec_clock::universal_time();
}

boost::posix_time::time_duration SystemClock::Steady() { return Read(CLOCK_MONOTONIC); }

boost::posix_time::time_duration SystemClock::Boot() {
#ifdef CLOCK_BOOTTIME
  return Read(CLOCK_BOOTTIME);
#else
  return Read(CLOCK_MONOTONIC);
#endif
}

void SystemClock::SleepFor(const boost::posix_time::time_duration& span) {
  boost::this_thread::interruption_point();
  boost::this_thread::sleep_for(ToChrono(span));
}

void SystemClock::Wait(Lock& lock, boost::condition_variable& cond) { cond.wait(lock); }

bool SystemClock::WaitFor(Lock& lock, boost::condition_variable& cond,
                          const boost::posix_time::time_duration& span) {
  boost::this_thread::interruption_point();
  return cond.wait_for(lock, ToChrono(span)) == boost::cv_status::no_timeout;
}

void SystemClock::NotifyAll(boost::condition_variable& cond) { cond.notify_all(); }

void SystemClock::Interrupt(boost::thread& thread) { thread.interrupt(); }

std::shared_ptr<ClockTicket> SystemClock::NewThreadTicket() { return nullptr; }

}  // namespace Vantrell
