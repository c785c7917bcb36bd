// A time-compressed system clock for the benches that run the tracking core at many times
// real speed, counting every thread's wake-ups and CPU as it goes.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/chrono/duration.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Clock.hpp"

namespace benchsupport {

// The calling thread's CPU time so far, in user mode and in the kernel.
inline void ThreadCpu(int64_t& user_ns, int64_t& system_ns) {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  user_ns = int64_t(usage.ru_utime.tv_sec) * 1000000000 + int64_t(usage.ru_utime.tv_usec) * 1000;
  system_ns = int64_t(usage.ru_stime.tv_sec) * 1000000000 + int64_t(usage.ru_stime.tv_usec) * 1000;
}

// The system clock with every span divided by `speedup`: time read from it runs `speedup`
// times faster than real time. Every return from a sleep or wait is counted per thread name,
// and each thread's own CPU time is sampled as it goes to sleep.
class CompressedClock : public Vantrell::Clock {
 public:
  struct Thread {
    uint64_t wakeups = 0;
    int64_t user_ns = 0;    // all CPU of the thread so far, in user mode
    int64_t system_ns = 0;  // ... and in the kernel
    int64_t work_ns = 0;    // CPU spent between waking and going to sleep again
    int64_t last_wake_ns = -1;
  };

  explicit CompressedClock(double speedup)
      : m_speedup(speedup),
        m_start(boost::posix_time::microsec_clock::universal_time()),
        m_real_start(std::chrono::steady_clock::now()) {}

  boost::posix_time::ptime Now() override {
    const auto real = std::chrono::steady_clock::now() - m_real_start;
    const double micros = std::chrono::duration<double, std::micro>(real).count() * m_speedup;
    return m_start + boost::posix_time::microseconds(static_cast<int64_t>(micros));
  }
  boost::posix_time::time_duration Steady() override { return Now() - m_start; }
  boost::posix_time::time_duration Boot() override { return Steady(); }
  void SleepFor(const boost::posix_time::time_duration& span) override {
    boost::this_thread::interruption_point();
    sample();
    boost::this_thread::sleep_for(real(span));
    woke();
  }
  void Wait(Lock& lock, boost::condition_variable& cond) override {
    sample();
    cond.wait(lock);
    woke();
  }
  bool WaitFor(Lock& lock, boost::condition_variable& cond,
               const boost::posix_time::time_duration& span) override {
    boost::this_thread::interruption_point();
    sample();
    const bool notified = cond.wait_for(lock, real(span)) == boost::cv_status::no_timeout;
    woke();
    return notified;
  }
  void NotifyAll(boost::condition_variable& cond) override { cond.notify_all(); }
  void Interrupt(boost::thread& thread) override { thread.interrupt(); }
  std::shared_ptr<Vantrell::ClockTicket> NewThreadTicket() override { return nullptr; }

  std::map<std::string, Thread> Threads() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threads;
  }

 private:
  boost::chrono::microseconds real(const boost::posix_time::time_duration& span) const {
    const double micros = span.is_negative() ? 0.0 : double(span.total_microseconds()) / m_speedup;
    return boost::chrono::microseconds(static_cast<int64_t>(micros));
  }
  static std::string name() {
    const std::string* name = Log::thread_name.get();
    return name != nullptr ? *name : "other";
  }
  static int64_t PreciseCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  void sample() {
    int64_t user = 0, system = 0;
    ThreadCpu(user, system);
    const int64_t cpu = PreciseCpu();
    std::lock_guard<std::mutex> guard(m_lock);
    Thread& thread = m_threads[name()];
    thread.user_ns = std::max(thread.user_ns, user);
    thread.system_ns = std::max(thread.system_ns, system);
    if (thread.last_wake_ns >= 0) thread.work_ns += cpu - thread.last_wake_ns;
  }
  void woke() {
    const int64_t cpu = PreciseCpu();
    std::lock_guard<std::mutex> guard(m_lock);
    Thread& thread = m_threads[name()];
    ++thread.wakeups;
    thread.last_wake_ns = cpu;
  }

  const double m_speedup;
  const boost::posix_time::ptime m_start;
  const std::chrono::steady_clock::time_point m_real_start;
  std::mutex m_lock;
  std::map<std::string, Thread> m_threads;
};

}  // namespace benchsupport
