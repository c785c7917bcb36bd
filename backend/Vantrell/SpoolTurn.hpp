// The back end's one turn at the upload spool: every spool read and write is made in it, so
// that a queued item's row and its place in the queues change together while the queue lock
// is held for memory only, and a disk that stalls holds up only those who wait their turn.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "backend/Vantrell/Clock.hpp"

namespace Vantrell {

// Taken before the queue lock and never while holding it. The wait for it is the clock's,
// so a simulated clock counts a thread that waits its turn as waiting, and it is not an
// interruption point: a thread asked to stop still finishes what it does in the spool (a
// delivered item leaves it), so that nothing is left for the next start to send again.
class SpoolTurn {
 public:
  explicit SpoolTurn(Clock& clock) : m_clock(clock) {}
  SpoolTurn(const SpoolTurn&) = delete;
  SpoolTurn& operator=(const SpoolTurn&) = delete;

  void Take() {
    const boost::this_thread::disable_interruption uninterrupted;
    Clock::Lock lock(m_lock);
    while (m_taken) m_clock.Wait(lock, m_cond);
    m_taken = true;
  }
  void Give() {
    {
      boost::lock_guard<boost::mutex> guard(m_lock);
      m_taken = false;
    }
    m_clock.NotifyAll(m_cond);
  }

 private:
  Clock& m_clock;
  boost::mutex m_lock;
  boost::condition_variable m_cond;
  bool m_taken = false;
};

class SpoolTurnGuard {
 public:
  explicit SpoolTurnGuard(SpoolTurn& turn) : m_turn(turn) { m_turn.Take(); }
  ~SpoolTurnGuard() { m_turn.Give(); }
  SpoolTurnGuard(const SpoolTurnGuard&) = delete;
  SpoolTurnGuard& operator=(const SpoolTurnGuard&) = delete;

 private:
  SpoolTurn& m_turn;
};

}  // namespace Vantrell
