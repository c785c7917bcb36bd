// The spool's one SQLite connection behind one mutex and its cached prepared statements,
// shared by the Spool*.cpp files only, each of which holds one concern of the spool.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Spool.hpp"

namespace Vantrell {

namespace fs = boost::filesystem;

namespace SpoolDetail {

// Column lists of the readers ReadActivity and ReadScreen, in their order.
const char* const kActivityColumns =
    "SELECT id, project_id, start, tracked, mouse, keyboard, overall, account, signin, server"
    " FROM activity";
const char* const kScreenColumns =
    "SELECT id, project_id, time_slot, recorded_at, display, width, height, x, y, filename,"
    " file_size, account, signin, server FROM screen";
const char* const kRunningColumns =
    "SELECT id, project_id, start, tracked, mouse, keyboard, overall, account, signin, server"
    " FROM running";

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// One use of a cached statement; resetting it at the end completes an autocommit write and
// lets go of its read snapshot.
class Use {
 public:
  explicit Use(const Statement& statement) : m_statement(statement.get()) {}
  ~Use() {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  operator sqlite3_stmt*() const { return m_statement; }

 private:
  sqlite3_stmt* const m_statement;
};

// An instant as whole seconds since 1970; null when not set.
void BindTime(sqlite3_stmt* statement, int index, const boost::posix_time::ptime& time);
// A name in the folder itself: nothing that could reach another folder.
bool IsPlainName(const std::string& name);

// A row read back; false when a value is out of range or a file name is not plain.
bool ReadActivity(sqlite3_stmt* s, Spool::ActivityRow& row);
bool ReadScreen(sqlite3_stmt* s, Spool::ScreenRow& row);

}  // namespace SpoolDetail

class Spool::Impl {
 public:
  using Statement = SpoolDetail::Statement;

  // Newer: a layout of a later version, left for it untouched. Foreign: tables of another
  // program, never written to.
  enum class Opened { Ok, Corrupt, Newer, Foreign, Unavailable };

  Impl(const fs::path& folder_, uint64_t cap_) : folder(folder_), file(folder_ / FileName), cap(cap_) {}
  ~Impl() {
    Close();
    if (dir_fd >= 0) ::close(dir_fd);
  }

  // The connection (Spool.cpp, and here).
  void Open();
  void Close();
  Opened Fail(int rc, std::string& why) {
    why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    failed_for_space = IsFull(rc);
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? Opened::Corrupt
                                                                   : Opened::Unavailable;
  }
  bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Whether a failure with `rc` came from a disk without room.
  bool IsFull(int rc) const {
    return (rc & 0xff) == SQLITE_FULL || (db && sqlite3_system_errno(db) == ENOSPC);
  }
  static constexpr size_t kStatements = 10;
  Statement* const* AllStatements() {
    Statement* const all[kStatements] = {&insert_activity, &insert_screen,    &delete_activity,
                                         &delete_screen,   &oldest_screen,    &resolve_activity,
                                         &resolve_screen,  &insert_running,   &update_running,
                                         &delete_running};
    std::copy(std::begin(all), std::end(all), statement_list);
    return statement_list;
  }
  std::string Message() const { return db ? sqlite3_errmsg(db) : "no database"; }
  // Why a step that returned `rc` failed, to be read before any other statement runs (each
  // one, a rollback too, replaces the connection's message). A full disk is named as such.
  std::string Reason(int rc) const {
    if (IsFull(rc)) return "no space left on the device";
    if (db && sqlite3_errcode(db) == rc) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
  }

  // The file and its layout (SpoolLayout.cpp).
  Opened OpenFile(std::string& why);
  Opened Inspect(std::string& why);
  Opened Prepare(std::string& why);

  // The move-aside (SpoolMoveAside.cpp).
  bool MoveAside(const char* kind, std::string& aside, std::string& why);
  // Moves every screenshot file of the folder into `target`; returns how many.
  size_t MoveScreenFiles(const fs::path& target);

  // The spool in memory (SpoolMemory.cpp).
  void OpenInMemory();
  // Swaps the connection and its statements with those held in `other`.
  struct Handles {
    sqlite3* db = nullptr;
    Statement statements[kStatements];
  };
  void Swap(Handles& other);

  // The rows' form (SpoolRows.cpp).
  bool InsertScreen(ScreenRow& row);
  // Binds the record as ?1..?9 (and `id` as ?10 when not 0) and steps; the step's result code.
  int WriteRecord(const Statement& statement, const ActivityRow& row, int64_t id = 0);
  int InsertActivity(const ActivityRow& row) { return WriteRecord(insert_activity, row); }

  // The queues (SpoolQueues.cpp, and Load here).
  // Deletes a screenshot row inside the caller's transaction or on its own; the row's size.
  bool DeleteScreen(int64_t id, int64_t& size);
  template <typename Row, typename Reader>
  std::vector<Row> Load(const char* table, const char* columns, bool by_account, uint32_t account,
                        Reader read);

  // The running records (SpoolRunning.cpp).
  // Turns what a crash left in the running table into activity rows; needs `lock`.
  void AdoptLeftovers();
  // Adds the row and deletes running row `running_id` in one transaction; the result code
  // of the step that failed, or SQLITE_DONE with the row's id in `id`.
  int InsertReplacing(const ActivityRow& row, int64_t running_id, int64_t& id);

  // The full disk (SpoolFullDisk.cpp).
  // The oldest screenshot row other than `keep` with an id above `after`; false when none.
  bool OldestScreen(int64_t keep, int64_t after, ScreenRow& row);
  // Drops the oldest screenshot for room on a full disk: its file first, since the file is
  // what frees the space, then its row. False when there is none left to drop.
  bool DropForRoom(int64_t keep, int64_t& after, std::vector<ScreenRow>& dropped);
  // Adds the row as Spool::AddActivity does, with running row `running_id` (0: none) taken
  // in the same step, so a crash leaves either of them, never both nor neither; needs `lock`.
  int64_t AddActivity(ActivityRow& row, int64_t running_id, int64_t keep,
                      std::vector<ScreenRow>& dropped);

  // The items kept aside at the last quit (SpoolAside.cpp): taken into the database in one
  // transaction, each activity row with the running row it replaced, which also notes the
  // file's digest, so that the file found again after a crash is only removed; false when
  // they could not be, and they stay in their file. Needs `lock`.
  bool TakeAside();

  // The screenshot files (SpoolFiles.cpp).
  void RecountScreenBytes();

  const fs::path folder;
  const fs::path file;
  const uint64_t cap;
  bool durable = false;
  bool keep_files = false;  // RemoveOrphanFiles is to remove nothing in this run
  bool failed_for_space = false;  // the last failure of an open came from a full disk
  bool waiting_for_space = false;  // in memory because the file could not be opened for space
  bool disk_full = false;  // the last write met a full disk
  int dir_fd = -1;

  std::mutex lock;  // guards everything below
  std::function<int()> write_fault;  // tests only: see Spool::SetWriteFault
  std::function<void()> stall;       // tests only: see Spool::SetStall
  // Before a change of the database: the stall, if any. Needs `lock`.
  void Stall() const {
    if (stall) stall();
  }
  // Before a row is written: the stall, then the write fault's result code, SQLITE_OK
  // without one. Needs `lock`.
  int Fault() const {
    Stall();
    return write_fault ? write_fault() : SQLITE_OK;
  }
  sqlite3* db = nullptr;
  uint64_t screen_bytes = 0;
  Statement insert_activity, insert_screen, delete_activity, delete_screen, oldest_screen,
      resolve_activity, resolve_screen, insert_running, update_running, delete_running;
  Statement* statement_list[kStatements] = {};
};

template <typename Row, typename Reader>
std::vector<Row> Spool::Impl::Load(const char* table, const char* columns, bool by_account,
                                   uint32_t account, Reader read) {
  std::vector<Row> rows;
  std::vector<Row> unreadable;
  std::lock_guard<std::mutex> guard(lock);
  if (!db) return rows;
  const std::string sql =
      std::string(columns) + (by_account ? " WHERE account = ?1" : "") + " ORDER BY id";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    LOG_ERROR("Upload spool: the " << table << " rows cannot be read (" << Message() << ")");
    return rows;
  }
  const Statement select(raw);
  if (by_account) sqlite3_bind_int64(raw, 1, account);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    Row row;
    (read(raw, row) ? rows : unreadable).push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    LOG_ERROR("Upload spool: reading the " << table << " rows failed (" << Message() << ")");
  }
  sqlite3_reset(raw);
  if (unreadable.empty()) return rows;

  const std::string remove = std::string("DELETE FROM ") + table + " WHERE id = ?1";
  raw = nullptr;
  sqlite3_prepare_v2(db, remove.c_str(), -1, &raw, nullptr);
  const Statement drop(raw);
  for (const Row& row : unreadable) {
    LOG_ERROR("Upload spool: " << table << " row " << row.id
                               << " cannot be read back (a value out of range or a file name that is"
                               " not plain); it is dropped");
    if (!raw) continue;
    sqlite3_bind_int64(raw, 1, row.id);
    if (sqlite3_step(raw) != SQLITE_DONE) {
      LOG_ERROR("Upload spool: " << table << " row " << row.id << " cannot be dropped (" << Message() << ")");
    }
    sqlite3_reset(raw);
  }
  RecountScreenBytes();
  return rows;
}

}  // namespace Vantrell
