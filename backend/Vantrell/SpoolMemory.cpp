// The spool in memory when its file cannot be used, and, when the file had no room, the move
// of every row held in memory back into it once the disk has room.
#include "backend/Vantrell/SpoolImpl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <boost/filesystem/operations.hpp>

#include "backend/Log.hpp"

namespace Vantrell {

using namespace SpoolDetail;

void Spool::Impl::OpenInMemory() {
  Close();
  const int rc = sqlite3_open_v2(":memory:", &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::string why;
  if (rc != SQLITE_OK || Prepare(why) != Opened::Ok) {
    LOG_ERROR("Upload spool: not even an in-memory one can be made (" << Message() << ")");
    Close();
  }
}

void Spool::Impl::Swap(Handles& other) {
  std::swap(db, other.db);
  Statement* const* mine = AllStatements();
  for (size_t i = 0; i < kStatements; ++i) mine[i]->swap(other.statements[i]);
}

bool Spool::WaitingForSpace() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->waiting_for_space;
}

bool Spool::ReturnToFile(std::vector<std::pair<int64_t, int64_t>>& activities,
                         std::vector<std::pair<int64_t, int64_t>>& screens) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  Impl& impl = *m_impl;
  if (!impl.waiting_for_space || !impl.db) return false;
  std::vector<ActivityRow> activity_rows;
  std::vector<ScreenRow> screen_rows;
  for (int table = 0; table < 2; ++table) {
    sqlite3_stmt* raw = nullptr;
    const std::string sql = std::string(table == 0 ? kActivityColumns : kScreenColumns) + " ORDER BY id";
    if (sqlite3_prepare_v2(impl.db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
    const Statement select(raw);
    while (sqlite3_step(raw) == SQLITE_ROW) {
      if (table == 0) {
        ActivityRow row;
        if (ReadActivity(raw, row)) activity_rows.push_back(std::move(row));
      } else {
        ScreenRow row;
        if (ReadScreen(raw, row)) screen_rows.push_back(std::move(row));
      }
    }
  }

  Impl::Handles memory;
  impl.Swap(memory);
  boost::system::error_code error;
  fs::create_directories(impl.folder, error);
  std::string why;
  bool ok = !error && impl.OpenFile(why) == Impl::Opened::Ok && impl.Exec("BEGIN IMMEDIATE");
  std::vector<std::pair<int64_t, int64_t>> moved_activities, moved_screens;
  for (const ActivityRow& row : activity_rows) {
    if (!ok) break;
    ok = impl.InsertActivity(row) == SQLITE_DONE;
    if (ok) moved_activities.emplace_back(row.id, sqlite3_last_insert_rowid(impl.db));
  }
  for (ScreenRow& row : screen_rows) {
    if (!ok) break;
    const int64_t old_id = row.id;
    ok = impl.InsertScreen(row);
    if (ok) moved_screens.emplace_back(old_id, row.id);
  }
  ok = ok && impl.Exec("COMMIT");
  if (!ok) {
    if (impl.db) impl.Exec("ROLLBACK");
    impl.Close();
    impl.Swap(memory);  // still in memory; tried again at the next write
    return false;
  }
  for (Statement& statement : memory.statements) statement.reset();
  sqlite3_close(memory.db);
  impl.waiting_for_space = false;
  impl.disk_full = false;
  impl.durable = true;
  impl.AdoptLeftovers();
  if (impl.dir_fd < 0) impl.dir_fd = ::open(impl.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  impl.RecountScreenBytes();
  LOG_INFO("Upload spool " << impl.file << ": the disk has room again; " << moved_activities.size()
                           << " activity records and " << moved_screens.size()
                           << " screenshots moved from memory into it");
  activities = std::move(moved_activities);
  screens = std::move(moved_screens);
  return true;
}

}  // namespace Vantrell
