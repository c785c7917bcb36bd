// The spool's running records: the records tracking runs are still counting or holding back,
// in a table of their own on a second connection to the spool's database, and their turn
// into activity rows, at a record's close or, after a crash, at the next open.
#include <sqlite3.h>

#include <limits>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/Log.hpp"
#include "backend/Vantrell/Spool.hpp"

namespace Vantrell {

namespace fs = boost::filesystem;
using boost::posix_time::ptime;

namespace {

const char* const kRunningSchema =
    "CREATE TABLE IF NOT EXISTS running ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
    " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
    " overall INTEGER NOT NULL, account INTEGER NOT NULL)";

// A leftover running record becomes an activity row as it stood at its last write.
const char* const kAdoptLeftovers =
    "INSERT INTO activity (project_id, start, tracked, mouse, keyboard, overall, account)"
    " SELECT project_id, start, tracked, mouse, keyboard, overall, account FROM running"
    " ORDER BY id";

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// One use of a cached statement, reset at the end.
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

const ptime& Epoch() {
  static const ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

// Binds ?1..?7 (or ?2..?8 after an id): project, start, the four counters, account.
void BindRecord(sqlite3_stmt* statement, int first, const Spool::ActivityRow& row) {
  sqlite3_bind_int64(statement, first, row.project_id);
  if (row.start.is_special()) {
    sqlite3_bind_null(statement, first + 1);
  } else {
    sqlite3_bind_int64(statement, first + 1, (row.start - Epoch()).total_seconds());
  }
  sqlite3_bind_int(statement, first + 2, row.reading.tracked);
  sqlite3_bind_int(statement, first + 3, row.reading.mouse);
  sqlite3_bind_int(statement, first + 4, row.reading.keyboard);
  sqlite3_bind_int(statement, first + 5, row.reading.overall);
  sqlite3_bind_int64(statement, first + 6, row.account);
}

template <typename T>
bool ReadNumber(sqlite3_stmt* statement, int column, T& out) {
  if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) return false;
  const int64_t value = sqlite3_column_int64(statement, column);
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

class Spool::RunningTable {
 public:
  ~RunningTable() {
    for (Statement* statement : {&insert, &update, &remove, &add_activity}) statement->reset();
    if (db) sqlite3_close(db);
  }
  bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::string Message() const { return sqlite3_errmsg(db); }
  bool Prepare(Statement& statement, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    statement.reset(raw);
    return rc == SQLITE_OK;
  }
  bool Insert(Spool::ActivityRow& row) {
    Use use(insert);
    BindRecord(use, 1, row);
    if (sqlite3_step(use) != SQLITE_DONE) return false;
    row.id = sqlite3_last_insert_rowid(db);
    return true;
  }
  bool Delete(int64_t id) {
    Use use(remove);
    sqlite3_bind_int64(use, 1, id);
    return sqlite3_step(use) == SQLITE_DONE;
  }

  std::mutex lock;  // guards the connection and its statements
  sqlite3* db = nullptr;
  Statement insert, update, remove, add_activity;
};

std::shared_ptr<Spool::RunningTable> Spool::OpenRunningTable(const fs::path& file) {
  auto table = std::make_shared<RunningTable>();
  if (sqlite3_open_v2(file.c_str(), &table->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    LOG_ERROR("Upload spool " << file << ": running records cannot be kept ("
                              << (table->db ? table->Message() : "no database")
                              << "); a crash loses the records being counted");
    return nullptr;
  }
  sqlite3_busy_timeout(table->db, 2000);
  // The same durability as the spool's own connection: a record written is on disk.
  bool ok = table->Exec("PRAGMA synchronous=FULL") && table->Exec(kRunningSchema);

  // What a crash left: each record becomes the activity record of its slot, with the time it
  // had at its last write and the account it was recorded under.
  int adopted = 0;
  if (ok && table->Exec("BEGIN IMMEDIATE")) {
    ok = table->Exec(kAdoptLeftovers);
    adopted = sqlite3_changes(table->db);
    ok = ok && table->Exec("DELETE FROM running") && table->Exec("COMMIT");
    if (!ok) table->Exec("ROLLBACK");
  } else {
    ok = false;
  }
  ok = ok &&
       table->Prepare(table->insert,
                      "INSERT INTO running (project_id, start, tracked, mouse, keyboard, overall,"
                      " account) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") &&
       table->Prepare(table->update,
                      "UPDATE running SET project_id = ?2, start = ?3, tracked = ?4, mouse = ?5,"
                      " keyboard = ?6, overall = ?7, account = ?8 WHERE id = ?1") &&
       table->Prepare(table->remove, "DELETE FROM running WHERE id = ?1") &&
       table->Prepare(table->add_activity,
                      "INSERT INTO activity (project_id, start, tracked, mouse, keyboard,"
                      " overall, account) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!ok) {
    LOG_ERROR("Upload spool " << file << ": running records cannot be kept (" << table->Message()
                              << "); a crash loses the records being counted");
    return nullptr;
  }
  if (adopted > 0) {
    LOG_INFO("Upload spool: " << adopted
                              << " records of a run that ended without stopping are queued");
  }
  return table;
}

bool Spool::SaveRunning(ActivityRow& row) {
  if (!m_running) return false;
  RunningTable& table = *m_running;
  std::lock_guard<std::mutex> guard(table.lock);
  bool ok = false;
  if (row.id != 0) {
    Use use(table.update);
    sqlite3_bind_int64(use, 1, row.id);
    BindRecord(use, 2, row);
    ok = sqlite3_step(use) == SQLITE_DONE;
    // A row that is gone (an open elsewhere took it) is written anew.
    if (ok && sqlite3_changes(table.db) == 0) ok = table.Insert(row);
  } else {
    ok = table.Insert(row);
  }
  if (!ok) {
    LOG_ERROR("Upload spool: the running record of project " << row.project_id << " at "
                                                             << row.start << " cannot be written ("
                                                             << table.Message() << ")");
  }
  return ok;
}

bool Spool::RemoveRunning(int64_t id) {
  if (!m_running || id == 0) return false;
  std::lock_guard<std::mutex> guard(m_running->lock);
  if (!m_running->Delete(id)) {
    LOG_ERROR("Upload spool: running record " << id << " cannot be deleted ("
                                              << m_running->Message() << ")");
    return false;
  }
  return sqlite3_changes(m_running->db) > 0;
}

std::vector<Spool::ActivityRow> Spool::LoadRunning() {
  std::vector<ActivityRow> rows;
  if (!m_running) return rows;
  std::lock_guard<std::mutex> guard(m_running->lock);
  Statement select;
  if (!m_running->Prepare(select,
                          "SELECT id, project_id, start, tracked, mouse, keyboard, overall, account"
                          " FROM running ORDER BY id")) {
    return rows;
  }
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    sqlite3_stmt* s = select.get();
    ActivityRow row;
    row.id = sqlite3_column_int64(s, 0);
    int64_t start = 0;
    if (ReadNumber(s, 1, row.project_id) && ReadNumber(s, 2, start) &&
        ReadNumber(s, 3, row.reading.tracked) && ReadNumber(s, 4, row.reading.mouse) &&
        ReadNumber(s, 5, row.reading.keyboard) && ReadNumber(s, 6, row.reading.overall) &&
        ReadNumber(s, 7, row.account)) {
      row.start = Epoch() + boost::posix_time::seconds(static_cast<long>(start));
      rows.push_back(row);
    }
  }
  return rows;
}

int64_t Spool::AddActivityReplacingRunning(ActivityRow& row, int64_t running_id) {
  if (!m_running || running_id == 0) return AddActivity(row);
  {
    RunningTable& table = *m_running;
    std::lock_guard<std::mutex> guard(table.lock);
    if (table.Exec("BEGIN IMMEDIATE")) {
      bool ok = false;
      {
        Use use(table.add_activity);
        BindRecord(use, 1, row);
        ok = sqlite3_step(use) == SQLITE_DONE;
      }
      const int64_t id = ok ? sqlite3_last_insert_rowid(table.db) : 0;
      if (ok && table.Delete(running_id) && table.Exec("COMMIT")) {
        row.id = id;
        return id;
      }
      table.Exec("ROLLBACK");
    }
    LOG_ERROR("Upload spool: running record " << running_id << " cannot become an activity row ("
                                              << table.Message() << "); it is written apart");
  }
  // Apart, the activity row goes first: a crash in between then queues the record twice
  // rather than not at all.
  const int64_t id = AddActivity(row);
  if (id != 0) RemoveRunning(running_id);
  return id;
}

}  // namespace Vantrell
