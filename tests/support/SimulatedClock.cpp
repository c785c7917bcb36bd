// The simulated clock: time, the registry of waiting threads and the accounting of core
// threads that may still act at the current instant.
#include "tests/support/SimulatedClock.hpp"

#include <algorithm>
#include <list>
#include <map>

#include <boost/chrono/duration.hpp>
#include <boost/thread/locks.hpp>

namespace Testing {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// A waiter on a condition that the clock does not own can miss a wake-up that the clock
// marked for it (the notifier does not hold the waiter's mutex); it looks again this often.
const boost::chrono::milliseconds kRecheck(20);

}  // namespace

// Shared by the clock and every ticket it hands out, so a ticket can still release its count while
// the clock is being destroyed.
struct SimulatedClock::State {
  // A waiter lives on the waiting thread's stack; the list holds its address only between enter
  // and leave, both under m.
  struct Waiter {
    boost::thread::id thread;
    bool participant = false;
    bool timed = false;
    ptime deadline;
    boost::condition_variable* cond = nullptr;  // null: a sleep on the clock's own condition
    // Set once by wake, so a waiter marked from two sides (a notification and a deadline) raises
    // the running count only once.
    bool woken = false;  // counted as running again by whoever woke it
  };

  boost::mutex m;
  boost::condition_variable sleepers;  // the clock's own condition, for SleepFor
  boost::condition_variable changed;   // for the test thread: running count or waiters changed
  ptime now;  // the time sleeps and timed waits run on: the steady clock
  ptime origin;  // where the steady clock reads 0
  time_duration wall_offset;  // what the wall clock reads beyond `now`
  time_duration boot_offset;  // what the boot clock reads beyond the steady clock: suspends
  // Participant threads not waiting: +1 per ticket, -1 on enter, +1 on wake (or on leaving
  // unwoken), -1 on release. For example, one ticket that sleeps goes 1, 0 on enter, 1 when its
  // deadline is reached, and stays 1 when it leaves.
  int running = 0;
  // Counted per condition even when nobody waits on it.
  std::map<const boost::condition_variable*, size_t> notifications;
  std::list<Waiter*> waiters;

  // Needs m. A waiter that leaves on its own (not woken by the clock) runs again.
  void leave(Waiter& w) {
    waiters.remove(&w);
    // A waiter that was woken was already counted by wake; one that leaves by exception or by a
    // plain notification is counted here instead.
    if (w.participant && !w.woken) ++running;
    changed.notify_all();
  }
  void enter(Waiter& w) {
    waiters.push_back(&w);
    // The count drops before the thread blocks, so Settle can see zero while it waits.
    if (w.participant) --running;
    changed.notify_all();
  }
  void wake(Waiter& w) {
    if (w.woken) return;
    w.woken = true;
    if (w.participant) ++running;
  }
};

namespace {

class SimulatedTicket : public Vantrell::ClockTicket {
 public:
  explicit SimulatedTicket(std::shared_ptr<SimulatedClock::State> state)
      : m_state(std::move(state)) {}
  ~SimulatedTicket() override { Release(); }
  void Release() override {
    boost::lock_guard<boost::mutex> guard(m_state->m);
    // Release may run twice (explicitly, then from the destructor); only the first call lowers the
    // count.
    if (m_released) return;
    m_released = true;
    --m_state->running;
    m_state->changed.notify_all();
  }
  const SimulatedClock::State* state() const { return m_state.get(); }

 private:
  std::shared_ptr<SimulatedClock::State> m_state;
  bool m_released = false;  // guarded by the state's mutex
};

}  // namespace

SimulatedClock::SimulatedClock(const ptime& start) : m_state(std::make_shared<State>()) {
  m_state->now = start;
  m_state->origin = start;
}

SimulatedClock::~SimulatedClock() = default;

bool SimulatedClock::isParticipant() const {
  // Only a thread whose current ticket belongs to this clock's state counts; threads without one,
  // or with another clock's ticket, wait without touching the running count.
  const auto* ticket = dynamic_cast<const SimulatedTicket*>(Vantrell::ClockThreadScope::Current());
  return ticket != nullptr && ticket->state() == m_state.get();
}

ptime SimulatedClock::Now() {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  return m_state->now + m_state->wall_offset;
}

time_duration SimulatedClock::Steady() {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  return m_state->now - m_state->origin;
}

time_duration SimulatedClock::Boot() {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  return m_state->now - m_state->origin + m_state->boot_offset;
}

void SimulatedClock::StepWallClock(const time_duration& step) {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  m_state->wall_offset += step;
}

void SimulatedClock::Suspend(const time_duration& span) {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  m_state->wall_offset += span;
  m_state->boot_offset += span;
}

void SimulatedClock::Stall(const time_duration& span) { Jump(Now() + span); }

void SimulatedClock::SleepFor(const time_duration& span) {
  boost::this_thread::interruption_point();
  // Zero and negative spans return without registering, so they never show up as deadlines.
  if (span.is_negative() || span.ticks() == 0) return;
  State& s = *m_state;
  boost::unique_lock<boost::mutex> lock(s.m);
  State::Waiter w;
  w.thread = boost::this_thread::get_id();
  w.participant = isParticipant();
  w.timed = true;
  // Deadlines are on the steady time `now`, so stepping the wall clock does not move them.
  w.deadline = s.now + span;
  s.enter(w);
  try {
    while (s.now < w.deadline) s.sleepers.wait(lock);
  } catch (...) {
    // An interrupted sleep still deregisters, otherwise the list would keep a dangling pointer.
    s.leave(w);
    throw;
  }
  s.leave(w);
}

void SimulatedClock::Wait(Lock& lock, boost::condition_variable& cond) {
  boost::this_thread::interruption_point();
  State& s = *m_state;
  State::Waiter w;
  w.thread = boost::this_thread::get_id();
  w.participant = isParticipant();
  w.cond = &cond;
  {
    boost::lock_guard<boost::mutex> guard(s.m);
    // Only m is taken here while the caller keeps `lock`; the wait below releases `lock` alone,
    // never m.
    s.enter(w);
  }
  try {
    for (;;) {
      {
        boost::lock_guard<boost::mutex> guard(s.m);
        // NotifyAll marks the waiter without holding the caller's mutex, so its notify_all can
        // come before this thread waits; checking `woken` every 20 ms catches that case.
        if (w.woken) break;
      }
      // A real notification also ends the wait even when the clock did not mark it; leave then
      // counts the thread as running.
      if (cond.wait_for(lock, kRecheck) == boost::cv_status::no_timeout) break;
    }
  } catch (...) {
    boost::lock_guard<boost::mutex> guard(s.m);
    s.leave(w);
    throw;
  }
  {
    boost::lock_guard<boost::mutex> guard(s.m);
    s.leave(w);
  }
  // Interrupt marks the waiter woken before it interrupts, so the loop may end first.
  boost::this_thread::interruption_point();
}

bool SimulatedClock::WaitFor(Lock& lock, boost::condition_variable& cond,
                             const time_duration& span) {
  boost::this_thread::interruption_point();
  // A zero span reports a timeout at once, as a real timed wait would.
  if (span.is_negative() || span.ticks() == 0) return false;
  State& s = *m_state;
  State::Waiter w;
  w.thread = boost::this_thread::get_id();
  w.participant = isParticipant();
  w.cond = &cond;
  w.timed = true;
  {
    boost::lock_guard<boost::mutex> guard(s.m);
    w.deadline = s.now + span;
    s.enter(w);
  }
  try {
    for (;;) {
      {
        boost::lock_guard<boost::mutex> guard(s.m);
        // Jump or Stall may pass the deadline while the waiter is between checks.
        if (w.woken || s.now >= w.deadline) break;
      }
      if (cond.wait_for(lock, kRecheck) == boost::cv_status::no_timeout) break;
    }
  } catch (...) {
    boost::lock_guard<boost::mutex> guard(s.m);
    s.leave(w);
    throw;
  }
  bool in_time = false;
  {
    boost::lock_guard<boost::mutex> guard(s.m);
    // True only when the waiter left before time reached the deadline: a notification at 10:00:03
    // against a 10:00:05 deadline gives true, one at 10:00:05 gives false.
    in_time = s.now < w.deadline;
    s.leave(w);
  }
  boost::this_thread::interruption_point();
  return in_time;
}

void SimulatedClock::NotifyAll(boost::condition_variable& cond) {
  {
    boost::lock_guard<boost::mutex> guard(m_state->m);
    ++m_state->notifications[&cond];
    for (State::Waiter* w : m_state->waiters) {
      // Waiters are marked running before notify_all, so Settle cannot report zero before they
      // have run.
      if (w->cond == &cond) m_state->wake(*w);
    }
  }
  cond.notify_all();
}

void SimulatedClock::Interrupt(boost::thread& thread) {
  {
    boost::lock_guard<boost::mutex> guard(m_state->m);
    for (State::Waiter* w : m_state->waiters) {
      // Marking comes first, so the count rises before the thread can leave; the wait loop may
      // then end on `woken`, which is why Wait and WaitFor check for interruption afterwards.
      if (w->thread == thread.get_id()) m_state->wake(*w);
    }
  }
  thread.interrupt();
}

std::shared_ptr<Vantrell::ClockTicket> SimulatedClock::NewThreadTicket() {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  // The thread counts as running from the moment its ticket exists, before it starts.
  ++m_state->running;
  return std::make_shared<SimulatedTicket>(m_state);
}

bool SimulatedClock::Settle(std::chrono::milliseconds timeout) {
  boost::unique_lock<boost::mutex> lock(m_state->m);
  // The predicate is checked under m; enter, leave and Release notify `changed`.
  return m_state->changed.wait_for(lock, boost::chrono::milliseconds(timeout.count()),
                                   [this] { return m_state->running <= 0; });
}

void SimulatedClock::advanceLocked(const ptime& target) {
  State& s = *m_state;
  // Time never goes back here, but waiters already due are woken anyway.
  if (target > s.now) s.now = target;
  std::vector<boost::condition_variable*> conds;
  for (State::Waiter* w : s.waiters) {
    if (w->timed && !w->woken && w->deadline <= s.now) {
      s.wake(*w);
      // Their conditions are notified after the scan, still under m and without the waiters'
      // mutexes, hence the recheck in Wait and WaitFor.
      if (w->cond != nullptr) conds.push_back(w->cond);
    }
  }
  s.sleepers.notify_all();
  for (boost::condition_variable* cond : conds) cond->notify_all();
}

bool SimulatedClock::AdvanceTo(const ptime& wall_target, std::chrono::milliseconds timeout) {
  for (;;) {
    if (!Settle(timeout)) return false;
    boost::unique_lock<boost::mutex> lock(m_state->m);
    // Wall targets become steady time by removing the wall offset.
    const ptime target = wall_target - m_state->wall_offset;
    ptime next = target;
    for (const State::Waiter* w : m_state->waiters) {
      // For example, from 10:00 to 10:10 with deadlines at 10:03 and 10:07: the first round stops
      // at 10:03 and settles, the next at 10:07 (or at any deadline the woken threads set
      // meanwhile), then 10:10.
      if (w->timed && !w->woken && w->deadline < next) next = w->deadline;
    }
    advanceLocked(next);
    // A deadline equal to the target is woken by advanceLocked at the target itself.
    if (next >= target) {
      lock.unlock();
      return Settle(timeout);
    }
  }
}

bool SimulatedClock::Advance(const time_duration& span, std::chrono::milliseconds timeout) {
  return AdvanceTo(Now() + span, timeout);
}

bool SimulatedClock::AdvanceToNextDeadline(std::chrono::milliseconds timeout) {
  if (!Settle(timeout)) return false;
  const std::vector<ptime> deadlines = Deadlines();
  if (deadlines.empty()) return true;
  // A listed deadline behind the current wall time leads to an advance to the present, never back.
  return AdvanceTo(std::max(deadlines.front(), Now()), timeout);
}

void SimulatedClock::Jump(const ptime& wall_target) {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  const ptime target = wall_target - m_state->wall_offset;
  if (target < m_state->now) {
    // Waiters keep their steady deadlines, which now lie further ahead.
    m_state->now = target;  // a clock set back wakes nobody
    return;
  }
  advanceLocked(target);
}

std::vector<ptime> SimulatedClock::Deadlines() {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  std::vector<ptime> deadlines;
  for (const State::Waiter* w : m_state->waiters) {
    // Listed in wall time, to match what AdvanceTo and Jump take.
    if (w->timed && !w->woken) deadlines.push_back(w->deadline + m_state->wall_offset);
  }
  std::sort(deadlines.begin(), deadlines.end());
  return deadlines;
}

bool SimulatedClock::WaitForDeadlines(size_t count, std::chrono::milliseconds timeout) {
  boost::unique_lock<boost::mutex> lock(m_state->m);
  return m_state->changed.wait_for(lock, boost::chrono::milliseconds(timeout.count()), [&] {
    size_t pending = 0;
    for (const State::Waiter* w : m_state->waiters) {
      if (w->timed && !w->woken) ++pending;
    }
    return pending >= count;
  });
}

size_t SimulatedClock::Notifications(const boost::condition_variable* cond) {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  const auto found = m_state->notifications.find(cond);
  // Zero for a condition never notified.
  return found == m_state->notifications.end() ? 0 : found->second;
}

int SimulatedClock::Running() {
  boost::lock_guard<boost::mutex> guard(m_state->m);
  return m_state->running;
}

}  // namespace Testing
