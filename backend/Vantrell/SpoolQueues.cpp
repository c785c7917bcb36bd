// The queues of activity records and screenshots: rows added, removed once settled, given their
// account when their sign-in's user arrives, and read back oldest first.
#include "backend/Vantrell/SpoolImpl.hpp"

#include "backend/Log.hpp"

namespace Vantrell {

using namespace SpoolDetail;

bool Spool::Impl::DeleteScreen(int64_t id, int64_t& size) {
  Use use(delete_screen);
  sqlite3_bind_int64(use, 1, id);
  size = -1;
  int rc;
  while ((rc = sqlite3_step(use)) == SQLITE_ROW) size = sqlite3_column_int64(use, 0);
  return rc == SQLITE_DONE;
}

int64_t Spool::AddActivity(ActivityRow& row, std::vector<ScreenRow>* dropped, int64_t keep) {
  return AddActivityReplacingRunning(row, 0, dropped, keep);
}

bool Spool::RemoveActivity(int64_t id) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  if (!m_impl->db) return false;
  m_impl->Stall();
  Use use(m_impl->delete_activity);
  sqlite3_bind_int64(use, 1, id);
  if (sqlite3_step(use) != SQLITE_DONE) {
    LOG_ERROR("Upload spool: activity row " << id << " cannot be deleted (" << m_impl->Message() << ")");
    return false;
  }
  return sqlite3_changes(m_impl->db) > 0;
}

bool Spool::RemoveScreen(int64_t id) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  if (!m_impl->db) return false;
  m_impl->Stall();
  int64_t size = -1;
  if (!m_impl->DeleteScreen(id, size)) {
    LOG_ERROR("Upload spool: screenshot row " << id << " cannot be deleted (" << m_impl->Message() << ")");
    return false;
  }
  if (size < 0) return false;
  m_impl->screen_bytes -= std::min<uint64_t>(m_impl->screen_bytes, static_cast<uint64_t>(size));
  return true;
}

size_t Spool::ResolveSignIn(const std::string& signin, uint32_t account) {
  if (account == 0 || signin.empty()) return 0;
  std::lock_guard<std::mutex> guard(m_impl->lock);
  Impl& impl = *m_impl;
  if (!impl.db) return 0;
  impl.Stall();
  size_t changed = 0;
  bool ok = impl.Exec("BEGIN IMMEDIATE");
  for (const Statement* statement : {&impl.resolve_activity, &impl.resolve_screen}) {
    if (!ok) break;
    Use use(*statement);
    sqlite3_bind_int64(use, 1, account);
    sqlite3_bind_text(use, 2, signin.data(), static_cast<int>(signin.size()), SQLITE_STATIC);
    ok = sqlite3_step(use) == SQLITE_DONE;
    if (ok) changed += static_cast<size_t>(sqlite3_changes(impl.db));
  }
  if (!(ok && impl.Exec("COMMIT"))) {
    LOG_ERROR("Upload spool: account " << account << " cannot be given to its sign-in's rows ("
                                        << impl.Message() << ")");
    impl.Exec("ROLLBACK");
    return 0;
  }
  return changed;
}

size_t Spool::ResolveServer(const std::string& signin, const std::string& server) {
  if (signin.empty() || server.empty()) return 0;
  std::lock_guard<std::mutex> guard(m_impl->lock);
  Impl& impl = *m_impl;
  if (!impl.db) return 0;
  impl.Stall();
  size_t changed = 0;
  bool ok = impl.Exec("BEGIN IMMEDIATE");
  for (const char* table : {"activity", "screen", "running"}) {
    if (!ok) break;
    const std::string sql =
        std::string("UPDATE ") + table + " SET server = ?1 WHERE server = '' AND signin = ?2";
    sqlite3_stmt* raw = nullptr;
    ok = sqlite3_prepare_v2(impl.db, sql.c_str(), -1, &raw, nullptr) == SQLITE_OK;
    const Statement update(raw);
    if (!ok) break;
    sqlite3_bind_text(raw, 1, server.data(), static_cast<int>(server.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw, 2, signin.data(), static_cast<int>(signin.size()), SQLITE_STATIC);
    ok = sqlite3_step(raw) == SQLITE_DONE;
    if (ok) changed += static_cast<size_t>(sqlite3_changes(impl.db));
  }
  if (!(ok && impl.Exec("COMMIT"))) {
    LOG_ERROR("Upload spool: the server cannot be given to its sign-in's rows (" << impl.Message()
                                                                                 << ")");
    impl.Exec("ROLLBACK");
    return 0;
  }
  return changed;
}

std::vector<Spool::ActivityRow> Spool::LoadActivities() {
  return m_impl->Load<ActivityRow>("activity", kActivityColumns, false, 0, ReadActivity);
}

std::vector<Spool::ActivityRow> Spool::LoadActivities(uint32_t account) {
  return m_impl->Load<ActivityRow>("activity", kActivityColumns, true, account, ReadActivity);
}

std::vector<Spool::ScreenRow> Spool::LoadScreens() {
  return m_impl->Load<ScreenRow>("screen", kScreenColumns, false, 0, ReadScreen);
}

std::vector<Spool::ScreenRow> Spool::LoadScreens(uint32_t account) {
  return m_impl->Load<ScreenRow>("screen", kScreenColumns, true, account, ReadScreen);
}

}  // namespace Vantrell
