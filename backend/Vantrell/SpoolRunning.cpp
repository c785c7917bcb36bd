// The running records of tracking runs: kept up to date while a run counts, turned into an
// activity row in one step with its close, and adopted as activity rows after a crash.
#include "backend/Vantrell/SpoolImpl.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/Log.hpp"

namespace Vantrell {

using namespace SpoolDetail;

namespace {

// A leftover running record becomes an activity row as it stood at its last write, with the
// account, the sign-in key and the server it was recorded under.
const char* const kAdoptLeftovers =
    "INSERT INTO activity (project_id, start, tracked, mouse, keyboard, overall, account, signin,"
    " server)"
    " SELECT project_id, start, tracked, mouse, keyboard, overall, account, signin, server"
    " FROM running"
    " ORDER BY id;"
    "DELETE FROM running;";

}  // namespace

void Spool::Impl::AdoptLeftovers() {
  {
    // Most starts find none, and need write no transaction for them (nor find room for one).
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT EXISTS (SELECT 1 FROM running)", -1, &raw, nullptr) ==
        SQLITE_OK) {
      const Statement any(raw);
      if (sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_int(raw, 0) == 0) return;
    }
  }
  int adopted = 0;
  if (Exec("BEGIN IMMEDIATE")) {
    if (Exec(kAdoptLeftovers)) {
      adopted = sqlite3_changes(db);  // the changes of the INSERT: the DELETE counts alike
      if (Exec("COMMIT")) {
        if (adopted > 0) {
          LOG_INFO("Upload spool: " << adopted
                                    << " records of a run that ended without stopping are queued");
        }
        return;
      }
    }
    if (!sqlite3_get_autocommit(db)) Exec("ROLLBACK");
  }
  // They stay for the next open; this run's records are rows of their own.
  LOG_ERROR("Upload spool: the records of a run that ended without stopping cannot be queued ("
            << Message() << "); they are tried again at the next start");
}

int Spool::Impl::InsertReplacing(const ActivityRow& row, int64_t running_id, int64_t& id) {
  int rc = Exec("BEGIN IMMEDIATE") ? InsertActivity(row) : sqlite3_errcode(db);
  if (rc == SQLITE_DONE) {
    id = sqlite3_last_insert_rowid(db);
    Use use(delete_running);
    sqlite3_bind_int64(use, 1, running_id);
    rc = sqlite3_step(use);
  }
  if (rc == SQLITE_DONE && !Exec("COMMIT")) rc = sqlite3_errcode(db);
  // A failed step may already have rolled the transaction back.
  if (rc != SQLITE_DONE && !sqlite3_get_autocommit(db)) Exec("ROLLBACK");
  return rc;
}

int64_t Spool::AddActivityReplacingRunning(ActivityRow& row, int64_t running_id,
                                           std::vector<ScreenRow>* dropped, int64_t keep) {
  std::vector<ScreenRow> victims;
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    id = m_impl->AddActivity(row, running_id, keep, victims);
  }
  if (dropped) dropped->insert(dropped->end(), victims.begin(), victims.end());
  return id;
}

bool Spool::SaveRunning(ActivityRow& row) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  Impl& impl = *m_impl;
  if (!impl.durable || !impl.db) return false;
  bool ok = false;
  if (row.id != 0) {
    ok = impl.WriteRecord(impl.update_running, row, row.id) == SQLITE_DONE;
    // A row that is gone is written anew.
    if (ok && sqlite3_changes(impl.db) == 0) row.id = 0;
  }
  if (row.id == 0) {
    ok = impl.WriteRecord(impl.insert_running, row) == SQLITE_DONE;
    if (ok) row.id = sqlite3_last_insert_rowid(impl.db);
  }
  if (!ok) {
    const int rc = sqlite3_errcode(impl.db);
    impl.disk_full = impl.IsFull(rc);
    LOG_ERROR("Upload spool: the running record of project " << row.project_id << " at "
                                                             << row.start << " cannot be written ("
                                                             << impl.Reason(rc) << ")");
  }
  return ok;
}

bool Spool::RemoveRunning(int64_t id) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  Impl& impl = *m_impl;
  if (!impl.durable || !impl.db || id == 0) return false;
  impl.Stall();
  Use use(impl.delete_running);
  sqlite3_bind_int64(use, 1, id);
  if (sqlite3_step(use) != SQLITE_DONE) {
    LOG_ERROR("Upload spool: running record " << id << " cannot be deleted (" << impl.Message() << ")");
    return false;
  }
  return sqlite3_changes(impl.db) > 0;
}

std::vector<Spool::ActivityRow> Spool::LoadRunning() {
  if (!m_impl->durable) return {};
  return m_impl->Load<ActivityRow>("running", kRunningColumns, false, 0, ReadActivity);
}

}  // namespace Vantrell
