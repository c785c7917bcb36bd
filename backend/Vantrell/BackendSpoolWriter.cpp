// The spool writer: a thread that makes the tracking runs' and idle answers' spool writes
// (the running records every half minute, each record queued) in the order they were made,
// so that a pass never waits for a commit on a slow disk.
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"

namespace Vantrell {

namespace {

// How often the items that the spool refused are tried again while it refuses.
const boost::posix_time::time_duration kRefusedRetry = boost::posix_time::seconds(2);

}  // namespace

void Backend::saveRunningRecord(ActivityData& record) {
  if (record.running_id == 0) record.running_id = ++m_writer.next_running_id;
  handToWriter(SpoolWrite::Save, record);
}

void Backend::dropRunningRecord(ActivityData& record) {
  if (record.running_id != 0) handToWriter(SpoolWrite::Drop, record);
  record.running_id = 0;
}

void Backend::queueRecord(const ActivityData& record) { handToWriter(SpoolWrite::Post, record); }

void Backend::handToWriter(SpoolWrite::Kind kind, const ActivityData& record) {
  {
    boost::lock_guard<boost::mutex> guard(m_writer.lock);
    if (m_writer.running) {
      if (kind == SpoolWrite::Post) ++m_writer.posts_in_flight;
      m_writer.writes.push_back(SpoolWrite{kind, record});
      m_clock->NotifyAll(m_writer.cond);
      return;
    }
  }
  boost::lock_guard<boost::mutex> guard(m_writer.direct_lock);
  SpoolWrite write{kind, record};
  doSpoolWrite(write, m_writer.direct_running_ids);
}

void Backend::spoolUpdatesDue() {
  {
    boost::lock_guard<boost::mutex> guard(m_writer.lock);
    if (m_writer.running) {
      m_writer.updates_due = true;
      m_clock->NotifyAll(m_writer.cond);
      return;
    }
  }
  const SpoolTurnGuard turn(m_spool_turn);
  applySpoolUpdates();
}

void Backend::doSpoolWrite(SpoolWrite& write, std::map<int64_t, int64_t>& ids) {
  ActivityData& record = write.record;
  const auto found = ids.find(record.running_id);
  const int64_t row_id = found == ids.end() ? 0 : found->second;
  switch (write.kind) {
    case SpoolWrite::Save: {
      if (!m_spool) return;
      Spool::ActivityRow row;
      row.id = row_id;
      row.project_id = record.project_id;
      row.start = record.start;
      row.reading = record.reading;
      row.signin = record.signin;
      const SpoolTurnGuard turn(m_spool_turn);
      {
        boost::lock_guard<boost::mutex> guard(m_resource_lock);
        row.account = knownAccountLocked(record.signin, record.account);
        row.server = knownServerLocked(record.signin, record.server);
      }
      // A record whose row could not be written gets a new one at its next save.
      if (m_spool->SaveRunning(row)) ids[record.running_id] = row.id;
      return;
    }
    case SpoolWrite::Drop:
      if (m_spool && row_id != 0) {
        const SpoolTurnGuard turn(m_spool_turn);
        m_spool->RemoveRunning(row_id);
      }
      if (found != ids.end()) ids.erase(found);
      return;
    case SpoolWrite::Retry:
      return;
    case SpoolWrite::Post:
      if (found != ids.end()) ids.erase(found);
      record.running_id = row_id;
      PostToNetwork(record);
      return;
  }
}

void Backend::spoolWriterThreadProc(std::shared_ptr<ClockTicket> ticket) {
  ClockThreadScope clock_scope(std::move(ticket));
  VANTRELL_PROTECTED_BEGIN
  Log::SetupThread("spool");
  std::map<int64_t, int64_t> ids;
  for (;;) {
    std::deque<SpoolWrite> writes;
    std::function<void(SpoolWrite::Kind)> before_write;
    bool retry = false, updates = false, end = false;
    uint64_t refusals = 0;
    {
      Clock::Lock lock(m_writer.lock);
      while (m_writer.writes.empty() && !retry && !m_writer.updates_due) {
        if (m_writer.end) {
          end = true;
          break;
        }
        if (!m_writer.behind) {
          m_clock->Wait(lock, m_writer.cond);
        } else if (!m_clock->WaitFor(lock, m_writer.cond, kRefusedRetry)) {
          retry = m_writer.writes.empty();
        }
      }
      writes.swap(m_writer.writes);
      before_write = m_writer.before_write;
      refusals = m_writer.refusals;
      updates = m_writer.updates_due;
      m_writer.updates_due = false;
    }
    if (updates || end) {
      // The main thread's sign-in handed these over rather than wait for the disk itself.
      const SpoolTurnGuard turn(m_spool_turn);
      applySpoolUpdates();
    }
    if (end) return;
    if (retry) {
      if (before_write) before_write(SpoolWrite::Retry);
      const bool done = retryRefusedWrites();
      {
        boost::lock_guard<boost::mutex> guard(m_writer.lock);
        // After a refusal meanwhile the next try finds that item too.
        if (done && m_writer.refusals == refusals) m_writer.behind = false;
      }
      if (done) NotifyNetwork();
      continue;
    }
    bool posted = false;
    for (SpoolWrite& write : writes) {
      try {
        if (before_write) before_write(write.kind);
        doSpoolWrite(write, ids);
      } catch (const std::exception& e) {
        // The spool reports its own failures; this is a failure around it (no memory): the
        // write is lost, the next ones are still made.
        LOG_ERROR_EX(e, "Spool write failed: " << Exception::TypeName(e) << " what: " << e.what());
      }
      if (write.kind == SpoolWrite::Post) {
        // Under the queue lock, so that the network thread's test of it cannot miss the
        // wake-up below.
        boost::lock_guard<boost::mutex> guard(m_resource_lock);
        --m_writer.posts_in_flight;
        posted = true;
      }
    }
    if (posted) NotifyNetwork();
  }
  VANTRELL_PROTECTED_END_IGNORING
}

void Backend::endSpoolWriter() {
  {
    boost::lock_guard<boost::mutex> guard(m_writer.lock);
    m_writer.running = false;
    m_writer.end = true;
  }
  m_clock->NotifyAll(m_writer.cond);
  if (m_writer.thread.joinable()) m_writer.thread.join();
}

}  // namespace Vantrell
