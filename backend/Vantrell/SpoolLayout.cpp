// The spool database's file and layout: only a regular file of ours, intact, in WAL mode; a new
// one gets its tables and an older one its upgrade; then the statements are prepared on it.
//
// synchronous=FULL: in WAL mode NORMAL survives a crash of the process but not a power cut,
// which may roll back the last commits; an activity record lost that way is lost working time.
// FULL costs one fsync of the log per commit, and items arrive at most a few per minute.
#include "backend/Vantrell/SpoolImpl.hpp"

#include <sys/stat.h>

#include <cstring>

namespace Vantrell {

using namespace SpoolDetail;

namespace {

// Layout 1 had no sign-in key: its rows are taken over with an empty one, which no sign-in
// resolves, so a row still without its account waits rather than go to whoever signs in.
// Layout 3 added the running records, with their sign-in key. Layout 4 added the server each
// row was recorded on: a user id names an account only together with its server. Rows taken
// over from before it have an empty one and go out only under their own sign-in, whose key
// names the server, until a sign-in with that key tells which server it is.
const int kSchemaVersion = 4;

const std::string kRunningTable =
    "CREATE TABLE running ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
    " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
    " overall INTEGER NOT NULL, account INTEGER NOT NULL, signin TEXT NOT NULL DEFAULT '',"
    " server TEXT NOT NULL DEFAULT '');";

const std::string kSchema =
    "CREATE TABLE IF NOT EXISTS activity ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
    " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
    " overall INTEGER NOT NULL, account INTEGER NOT NULL, signin TEXT NOT NULL DEFAULT '',"
    " server TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS screen ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, time_slot INTEGER,"
    " recorded_at INTEGER, display INTEGER NOT NULL, width INTEGER NOT NULL,"
    " height INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL,"
    " filename TEXT NOT NULL, file_size INTEGER NOT NULL, account INTEGER NOT NULL,"
    " signin TEXT NOT NULL DEFAULT '', server TEXT NOT NULL DEFAULT '');" +
    kRunningTable + "PRAGMA user_version = 4;";

const char* const kMigrateFrom1 =
    "ALTER TABLE activity ADD COLUMN signin TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE screen ADD COLUMN signin TEXT NOT NULL DEFAULT '';";

// Running records kept before layout 3 had no sign-in key: they are queued as activity rows
// with an empty one, as layout 1's rows are, and the table is made anew (with layout 4's
// server column).
const std::string kMigrateTo3 =
    "CREATE TABLE IF NOT EXISTS running ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
    " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
    " overall INTEGER NOT NULL, account INTEGER NOT NULL);"
    "INSERT INTO activity (project_id, start, tracked, mouse, keyboard, overall, account, signin)"
    " SELECT project_id, start, tracked, mouse, keyboard, overall, account, '' FROM running"
    " ORDER BY id;"
    "DROP TABLE running;" +
    kRunningTable;

const char* const kMigrateTo4 =
    "ALTER TABLE activity ADD COLUMN server TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE screen ADD COLUMN server TEXT NOT NULL DEFAULT '';";
const char* const kMigrateRunningTo4 = "ALTER TABLE running ADD COLUMN server TEXT NOT NULL DEFAULT '';";
const char* const kLayoutVersion = "PRAGMA user_version = 4;";

}  // namespace

Spool::Impl::Opened Spool::Impl::OpenFile(std::string& why) {
  // Only a regular file of our own: a link could make the spool write into another
  // program's database.
  struct stat info;
  if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    why = S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file";
    return Opened::Unavailable;
  }
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) return Fail(rc, why);
  sqlite3_busy_timeout(db, 2000);

  // Read before anything is written: switching the log mode already changes the file.
  const Opened inspected = Inspect(why);
  if (inspected != Opened::Ok) return inspected;

  {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
    const Statement mode(raw);
    if (rc != SQLITE_OK) return Fail(rc, why);
    rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) return Fail(rc, why);
    const unsigned char* text = sqlite3_column_text(raw, 0);
    if (!text || std::strcmp(reinterpret_cast<const char*>(text), "wal") != 0) {
      why = "the write-ahead log cannot be used";
      return Opened::Unavailable;
    }
  }
  if (!Exec("PRAGMA synchronous=FULL")) return Fail(sqlite3_errcode(db), why);

  {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &raw, nullptr);
    const Statement check(raw);
    if (rc != SQLITE_OK) return Fail(rc, why);
    rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) return Fail(rc, why);
    const unsigned char* text = sqlite3_column_text(raw, 0);
    std::string verdict = text ? reinterpret_cast<const char*>(text) : "";
    if (verdict != "ok") {
      // One log line: the check puts its database name on a line of its own.
      for (size_t at; (at = verdict.find('\n')) != std::string::npos;) verdict.replace(at, 1, " ");
      why = "integrity check: " + verdict;
      return Opened::Corrupt;
    }
  }
  return Prepare(why);
}

Spool::Impl::Opened Spool::Impl::Inspect(std::string& why) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(
      db, "SELECT (SELECT user_version FROM pragma_user_version), (SELECT COUNT(*) FROM sqlite_master)",
      -1, &raw, nullptr);
  const Statement inspect(raw);
  if (rc != SQLITE_OK) return Fail(rc, why);
  rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return Fail(rc, why);
  const int version = sqlite3_column_int(raw, 0);
  const int64_t objects = sqlite3_column_int64(raw, 1);
  if (version > kSchemaVersion) {
    why = "layout " + std::to_string(version);
    return Opened::Newer;
  }
  if (version == 0 && objects > 0) {
    why = "tables without a layout version";
    return Opened::Foreign;
  }
  return Opened::Ok;
}

Spool::Impl::Opened Spool::Impl::Prepare(std::string& why) {
  int found = 0;
  {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr);
    const Statement version(raw);
    if (rc != SQLITE_OK) return Fail(rc, why);
    rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW) return Fail(rc, why);
    found = sqlite3_column_int(raw, 0);
    if (found > kSchemaVersion || found < 0) {
      why = "unknown layout " + std::to_string(found);
      return found > kSchemaVersion ? Opened::Newer : Opened::Corrupt;
    }
  }
  // A new database gets its tables, and an older one its new columns, in the same
  // transaction that checks them, so a failed check leaves the database as it was.
  const bool create = found != kSchemaVersion;
  const bool changed =
      !create || (Exec("BEGIN IMMEDIATE") &&
                  (found == 0 ? Exec(kSchema.c_str())
                              : (found > 1 || Exec(kMigrateFrom1)) &&
                                    (found > 2 ? Exec(kMigrateRunningTo4) : Exec(kMigrateTo3.c_str())) &&
                                    Exec(kMigrateTo4) && Exec(kLayoutVersion)));
  if (!changed) {
    const Opened result = Fail(sqlite3_errcode(db), why);
    Exec("ROLLBACK");
    return result;
  }

  const struct {
    Statement* statement;
    const char* sql;
  } statements[] = {
      {&insert_activity,
       "INSERT INTO activity (project_id, start, tracked, mouse, keyboard, overall, account,"
       " signin, server) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
      {&insert_screen,
       "INSERT INTO screen (project_id, time_slot, recorded_at, display, width, height, x, y,"
       " filename, file_size, account, signin, server)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"},
      {&delete_activity, "DELETE FROM activity WHERE id = ?1"},
      {&delete_screen, "DELETE FROM screen WHERE id = ?1 RETURNING file_size"},
      {&oldest_screen, nullptr},
      {&resolve_activity, "UPDATE activity SET account = ?1 WHERE account = 0 AND signin = ?2"},
      {&resolve_screen, "UPDATE screen SET account = ?1 WHERE account = 0 AND signin = ?2"},
      {&insert_running,
       "INSERT INTO running (project_id, start, tracked, mouse, keyboard, overall, account,"
       " signin, server) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
      {&update_running,
       "UPDATE running SET project_id = ?1, start = ?2, tracked = ?3, mouse = ?4, keyboard = ?5,"
       " overall = ?6, account = ?7, signin = ?8, server = ?9 WHERE id = ?10"},
      {&delete_running, "DELETE FROM running WHERE id = ?1"},
  };
  const std::string oldest =
      std::string(kScreenColumns) + " WHERE id <> ?1 AND id > ?2 ORDER BY id LIMIT 1";
  for (const auto& entry : statements) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, entry.sql ? entry.sql : oldest.c_str(), -1, &raw, nullptr);
    entry.statement->reset(raw);
    if (rc != SQLITE_OK) {
      // The tables exist with other columns: a database that is not an upload spool.
      Opened result = Fail(rc, why);
      if ((rc & 0xff) == SQLITE_ERROR) result = Opened::Corrupt;
      if (create) Exec("ROLLBACK");
      return result;
    }
  }
  if (create && !Exec("COMMIT")) {
    const Opened result = Fail(sqlite3_errcode(db), why);
    Exec("ROLLBACK");
    return result;
  }
  RecountScreenBytes();
  return Opened::Ok;
}

}  // namespace Vantrell
