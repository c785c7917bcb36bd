// The upload spool on SQLite in WAL mode: one connection behind one mutex, cached prepared
// statements, the layout check and migration, the move-aside of a corrupt or foreign database,
// the fall-back to an in-memory one, on a full disk the way back to the file, and the running
// records of tracking runs with their turn into activity rows.
//
// synchronous=FULL: in WAL mode NORMAL survives a crash of the process but not a power cut,
// which may roll back the last commits; an activity record lost that way is lost working time.
// FULL costs one fsync of the log per commit, and items arrive at most a few per minute.
#include "backend/Vantrell/Spool.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "backend/Log.hpp"

namespace Vantrell {

namespace fs = boost::filesystem;
using boost::posix_time::ptime;

const char* const Spool::FileName = "spool.db";

namespace {

// Layout 1 had no sign-in key: its rows are taken over with an empty one, which no sign-in
// resolves, so a row still without its account waits rather than go to whoever signs in.
// Layout 3 added the running records, with their sign-in key.
const int kSchemaVersion = 3;

const std::string kRunningTable =
    "CREATE TABLE running ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
    " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
    " overall INTEGER NOT NULL, account INTEGER NOT NULL, signin TEXT NOT NULL DEFAULT '');";

const std::string kSchema =
    "CREATE TABLE IF NOT EXISTS activity ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
    " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
    " overall INTEGER NOT NULL, account INTEGER NOT NULL, signin TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS screen ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, time_slot INTEGER,"
    " recorded_at INTEGER, display INTEGER NOT NULL, width INTEGER NOT NULL,"
    " height INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL,"
    " filename TEXT NOT NULL, file_size INTEGER NOT NULL, account INTEGER NOT NULL,"
    " signin TEXT NOT NULL DEFAULT '');" +
    kRunningTable + "PRAGMA user_version = 3;";

const char* const kMigrateFrom1 =
    "ALTER TABLE activity ADD COLUMN signin TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE screen ADD COLUMN signin TEXT NOT NULL DEFAULT '';";

// Running records kept before layout 3 had no sign-in key: they are queued as activity rows
// with an empty one, as layout 1's rows are, and the table is made anew.
const std::string kMigrateTo3 =
    "CREATE TABLE IF NOT EXISTS running ("
    " id INTEGER PRIMARY KEY, project_id INTEGER NOT NULL, start INTEGER,"
    " tracked INTEGER NOT NULL, mouse INTEGER NOT NULL, keyboard INTEGER NOT NULL,"
    " overall INTEGER NOT NULL, account INTEGER NOT NULL);"
    "INSERT INTO activity (project_id, start, tracked, mouse, keyboard, overall, account, signin)"
    " SELECT project_id, start, tracked, mouse, keyboard, overall, account, '' FROM running"
    " ORDER BY id;"
    "DROP TABLE running;" +
    kRunningTable + "PRAGMA user_version = 3;";

// A leftover running record becomes an activity row as it stood at its last write, with the
// account and the sign-in key it was recorded under.
const char* const kAdoptLeftovers =
    "INSERT INTO activity (project_id, start, tracked, mouse, keyboard, overall, account, signin)"
    " SELECT project_id, start, tracked, mouse, keyboard, overall, account, signin FROM running"
    " ORDER BY id;"
    "DELETE FROM running;";

// Column lists of the readers below, in their order.
const char* const kActivityColumns =
    "SELECT id, project_id, start, tracked, mouse, keyboard, overall, account, signin"
    " FROM activity";
const char* const kScreenColumns =
    "SELECT id, project_id, time_slot, recorded_at, display, width, height, x, y, filename,"
    " file_size, account, signin FROM screen";
const char* const kRunningColumns =
    "SELECT id, project_id, start, tracked, mouse, keyboard, overall, account, signin"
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

const ptime& Epoch() {
  static const ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

void BindTime(sqlite3_stmt* statement, int index, const ptime& time) {
  if (time.is_special()) {
    sqlite3_bind_null(statement, index);
  } else {
    sqlite3_bind_int64(statement, index, (time - Epoch()).total_seconds());
  }
}

bool ReadInteger(sqlite3_stmt* statement, int column, int64_t low, int64_t high, int64_t& out) {
  if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(statement, column);
  return out >= low && out <= high;
}

template <typename T>
bool ReadNumber(sqlite3_stmt* statement, int column, T& out) {
  int64_t value = 0;
  if (!ReadInteger(statement, column, std::numeric_limits<T>::min(),
                   std::numeric_limits<T>::max(), value)) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

bool ReadTime(sqlite3_stmt* statement, int column, ptime& out) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
    out = ptime();
    return true;
  }
  // The instants a ptime can hold: the years 1400 to 9999.
  int64_t seconds = 0;
  if (!ReadInteger(statement, column, -17987443200LL, 253402300799LL, seconds)) return false;
  out = Epoch() + boost::posix_time::seconds(static_cast<long>(seconds));
  return true;
}

// A name in the folder itself: nothing that could reach another folder.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string ReadText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(s, column)))
              : std::string();
}

bool ReadActivity(sqlite3_stmt* s, Spool::ActivityRow& row) {
  row.id = sqlite3_column_int64(s, 0);
  row.signin = ReadText(s, 8);
  return ReadNumber(s, 1, row.project_id) && ReadTime(s, 2, row.start) &&
         ReadNumber(s, 3, row.reading.tracked) && ReadNumber(s, 4, row.reading.mouse) &&
         ReadNumber(s, 5, row.reading.keyboard) && ReadNumber(s, 6, row.reading.overall) &&
         ReadNumber(s, 7, row.account);
}

bool ReadScreen(sqlite3_stmt* s, Spool::ScreenRow& row) {
  row.id = sqlite3_column_int64(s, 0);
  row.filename = ReadText(s, 9);
  row.signin = ReadText(s, 12);
  return ReadNumber(s, 1, row.project_id) && ReadTime(s, 2, row.time_slot) &&
         ReadTime(s, 3, row.recorded_at) && ReadNumber(s, 4, row.screen.display) &&
         ReadNumber(s, 5, row.screen.width) && ReadNumber(s, 6, row.screen.height) &&
         ReadNumber(s, 7, row.screen.x) && ReadNumber(s, 8, row.screen.y) &&
         ReadInteger(s, 10, 0, std::numeric_limits<int64_t>::max(), row.file_size) &&
         ReadNumber(s, 11, row.account) && IsPlainName(row.filename);
}

std::string ErrnoText() { return std::strerror(errno); }

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  const int m_fd;
};

// Flushes a finished file's data to disk and measures it.
bool FlushFile(const fs::path& path, int64_t& size, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = errno == ELOOP ? "a symbolic link" : ErrnoText();
    return false;
  }
  struct stat info;
  bool ok = ::fstat(fd, &info) == 0;
  if (!ok) {
    why = ErrnoText();
  } else if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
    ok = false;
  } else if (::fsync(fd) != 0) {
    why = ErrnoText();
    ok = false;
  }
  size = ok ? static_cast<int64_t>(info.st_size) : 0;
  ::close(fd);
  return ok;
}

}  // namespace

class Spool::Impl {
 public:
  // Newer: a layout of a later version, left for it untouched. Foreign: tables of another
  // program, never written to.
  enum class Opened { Ok, Corrupt, Newer, Foreign, Unavailable };

  Impl(const fs::path& folder_, uint64_t cap_) : folder(folder_), file(folder_ / FileName), cap(cap_) {}
  ~Impl() {
    Close();
    if (dir_fd >= 0) ::close(dir_fd);
  }

  void Open();
  Opened OpenFile(std::string& why);
  Opened Inspect(std::string& why);
  Opened Prepare(std::string& why);
  void OpenInMemory();
  void Close();
  bool MoveAside(const char* kind, std::string& aside, std::string& why);
  // Moves every screenshot file of the folder into `target`; returns how many.
  size_t MoveScreenFiles(const fs::path& target);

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
  // The oldest screenshot row other than `keep` with an id above `after`; false when none.
  bool OldestScreen(int64_t keep, int64_t after, ScreenRow& row);
  // Drops the oldest screenshot for room on a full disk: its file first, since the file is
  // what frees the space, then its row. False when there is none left to drop.
  bool DropForRoom(int64_t keep, int64_t& after, std::vector<ScreenRow>& dropped);
  // Swaps the connection and its statements with those held in `other`.
  static constexpr size_t kStatements = 10;
  struct Handles {
    sqlite3* db = nullptr;
    Statement statements[kStatements];
  };
  void Swap(Handles& other);
  Statement* const* AllStatements() {
    Statement* const all[kStatements] = {&insert_activity, &insert_screen,    &delete_activity,
                                         &delete_screen,   &oldest_screen,    &resolve_activity,
                                         &resolve_screen,  &insert_running,   &update_running,
                                         &delete_running};
    std::copy(std::begin(all), std::end(all), statement_list);
    return statement_list;
  }
  std::string Message() const { return db ? sqlite3_errmsg(db) : "no database"; }
  void RecountScreenBytes();
  // Turns what a crash left in the running table into activity rows; needs `lock`.
  void AdoptLeftovers();

  // Deletes a screenshot row inside the caller's transaction or on its own; the row's size.
  bool DeleteScreen(int64_t id, int64_t& size);
  bool InsertScreen(ScreenRow& row);
  // Binds the record as ?1..?8 (and `id` as ?9 when not 0) and steps; the step's result code.
  int WriteRecord(const Statement& statement, const ActivityRow& row, int64_t id = 0);
  int InsertActivity(const ActivityRow& row) { return WriteRecord(insert_activity, row); }
  // Adds the row and deletes running row `running_id` in one transaction; the result code
  // of the step that failed, or SQLITE_DONE with the row's id in `id`.
  int InsertReplacing(const ActivityRow& row, int64_t running_id, int64_t& id);
  // Adds the row as Spool::AddActivity does, with running row `running_id` (0: none) taken
  // in the same step, so a crash leaves either of them, never both nor neither; needs `lock`.
  int64_t AddActivity(ActivityRow& row, int64_t running_id, int64_t keep,
                      std::vector<ScreenRow>& dropped);
  template <typename Row, typename Reader>
  std::vector<Row> Load(const char* table, const char* columns, bool by_account, uint32_t account,
                        Reader read);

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
  sqlite3* db = nullptr;
  uint64_t screen_bytes = 0;
  Statement insert_activity, insert_screen, delete_activity, delete_screen, oldest_screen,
      resolve_activity, resolve_screen, insert_running, update_running, delete_running;
  Statement* statement_list[kStatements] = {};
};

void Spool::Impl::Open() {
  boost::system::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    LOG_ERROR("Upload spool folder " << folder << " cannot be created: " << error.message()
                                     << "; queued items are kept in memory only");
    waiting_for_space = error.value() == ENOSPC;
    disk_full = waiting_for_space;
    OpenInMemory();
    return;
  }
  std::string why;
  Opened opened = OpenFile(why);
  if (opened == Opened::Newer) {
    Close();
    LOG_ERROR("Upload spool " << file << " has a layout of a newer version of the client (" << why
                              << "); it is left as it is and queued items are kept in memory only");
    OpenInMemory();
    return;
  }
  if (opened == Opened::Corrupt || opened == Opened::Foreign) {
    Close();
    const bool corrupt = opened == Opened::Corrupt;
    const char* const state = corrupt ? "is corrupt" : "is not an upload spool";
    std::string aside, move_why;
    if (!MoveAside(corrupt ? "corrupt" : "foreign", aside, move_why)) {
      LOG_ERROR("Upload spool " << file << " " << state << " (" << why
                                << ") and cannot be moved aside (" << move_why
                                << "); queued items are kept in memory only");
      OpenInMemory();
      return;
    }
    LOG_ERROR("Upload spool " << file << " " << state << " (" << why << "); moved aside to "
                              << aside << ", starting a fresh one");
    // What it named is unknown, so no screenshot file is taken for a leftover: they all go
    // with it.
    const size_t kept = MoveScreenFiles(aside + ".files");
    if (kept > 0) {
      LOG_ERROR("Upload spool: " << kept << " screenshot files moved to " << aside << ".files");
    }
    opened = OpenFile(why);
  }
  if (opened != Opened::Ok) {
    const bool for_space = failed_for_space;
    Close();
    LOG_ERROR("Upload spool " << file << " cannot be opened (" << why << "); queued items are kept"
                              << (for_space ? " in memory until the disk has room again"
                                            : " in memory only"));
    OpenInMemory();
    waiting_for_space = for_space;
    disk_full = for_space;
    return;
  }
  durable = true;
  dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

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
  const bool changed = !create || (Exec("BEGIN IMMEDIATE") &&
                                   (found == 0 ? Exec(kSchema.c_str())
                                               : (found > 1 || Exec(kMigrateFrom1)) &&
                                                     Exec(kMigrateTo3.c_str())));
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
       " signin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&insert_screen,
       "INSERT INTO screen (project_id, time_slot, recorded_at, display, width, height, x, y,"
       " filename, file_size, account, signin)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
      {&delete_activity, "DELETE FROM activity WHERE id = ?1"},
      {&delete_screen, "DELETE FROM screen WHERE id = ?1 RETURNING file_size"},
      {&oldest_screen, nullptr},
      {&resolve_activity, "UPDATE activity SET account = ?1 WHERE account = 0 AND signin = ?2"},
      {&resolve_screen, "UPDATE screen SET account = ?1 WHERE account = 0 AND signin = ?2"},
      {&insert_running,
       "INSERT INTO running (project_id, start, tracked, mouse, keyboard, overall, account,"
       " signin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&update_running,
       "UPDATE running SET project_id = ?1, start = ?2, tracked = ?3, mouse = ?4, keyboard = ?5,"
       " overall = ?6, account = ?7, signin = ?8 WHERE id = ?9"},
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

void Spool::Impl::RecountScreenBytes() {
  sqlite3_stmt* raw = nullptr;
  screen_bytes = 0;
  if (sqlite3_prepare_v2(db, "SELECT COALESCE(SUM(file_size), 0) FROM screen", -1, &raw, nullptr) !=
      SQLITE_OK) {
    return;
  }
  const Statement sum(raw);
  if (sqlite3_step(raw) == SQLITE_ROW) {
    screen_bytes = static_cast<uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(raw, 0)));
  }
}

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

void Spool::Impl::Close() {
  Statement* const* statements = AllStatements();
  for (size_t i = 0; i < kStatements; ++i) statements[i]->reset();
  if (db) sqlite3_close(db);  // also when opening failed: the handle still needs closing
  db = nullptr;
}

bool Spool::Impl::MoveAside(const char* kind, std::string& aside, std::string& why) {
  const std::string stamp = boost::posix_time::to_iso_string(
      boost::posix_time::second_clock::universal_time());
  const std::string base = file.string() + "." + kind + "-" + stamp;
  std::string target = base;
  boost::system::error_code error;
  for (int n = 1; fs::exists(fs::symlink_status(target, error)) ||
                  fs::exists(fs::symlink_status(target + ".files", error));
       ++n) {
    target = base + "-" + std::to_string(n);
  }
  // The log goes first: left in place, it would be replayed into the fresh database.
  const fs::path wal = file.string() + "-wal";
  if (fs::exists(fs::symlink_status(wal, error))) {
    fs::rename(wal, target + "-wal", error);
    if (error) {
      why = wal.string() + ": " + error.message();
      return false;
    }
  }
  fs::remove(file.string() + "-shm", error);
  fs::rename(file, target, error);
  if (error) {
    why = error.message();
    return false;
  }
  aside = target;
  return true;
}

size_t Spool::Impl::MoveScreenFiles(const fs::path& target) {
  size_t moved = 0;
  boost::system::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    boost::system::error_code status_error;
    if (!IsScreenFileName(name) || !fs::is_regular_file(fs::symlink_status(it->path(), status_error))) {
      continue;
    }
    boost::system::error_code move_error;
    if (moved == 0) fs::create_directory(target, move_error);
    if (!move_error) fs::rename(it->path(), target / name, move_error);
    if (move_error) {
      // Left where it is, it would be taken for a leftover and removed: nothing is removed
      // in this run then.
      LOG_ERROR("Upload spool: screenshot file " << name << " cannot be moved to " << target
                                                 << " (" << move_error.message() << ")");
      keep_files = true;
      continue;
    }
    ++moved;
  }
  return moved;
}

bool Spool::Impl::OldestScreen(int64_t keep, int64_t after, ScreenRow& row) {
  Use use(oldest_screen);
  sqlite3_bind_int64(use, 1, keep);
  sqlite3_bind_int64(use, 2, after);
  return sqlite3_step(use) == SQLITE_ROW && (ReadScreen(use, row), true);
}

bool Spool::Impl::DropForRoom(int64_t keep, int64_t& after, std::vector<ScreenRow>& dropped) {
  ScreenRow victim;
  if (!OldestScreen(keep, after, victim)) return false;
  after = victim.id;
  if (IsPlainName(victim.filename)) {
    boost::system::error_code error;
    fs::remove(folder / victim.filename, error);
  }
  int64_t size = 0;
  // Without its file the row is harmless if it stays: its upload finds no file and drops it.
  if (DeleteScreen(victim.id, size) && size > 0) {
    screen_bytes -= std::min<uint64_t>(screen_bytes, static_cast<uint64_t>(size));
  }
  LOG_ERROR("Upload spool: the disk is full; dropped screenshot " << victim.filename
                                                                 << " of project " << victim.project_id
                                                                 << " recorded at " << victim.recorded_at
                                                                 << " to make room for an activity record");
  dropped.push_back(std::move(victim));
  return true;
}

void Spool::Impl::Swap(Handles& other) {
  std::swap(db, other.db);
  Statement* const* mine = AllStatements();
  for (size_t i = 0; i < kStatements; ++i) mine[i]->swap(other.statements[i]);
}

bool Spool::Impl::DeleteScreen(int64_t id, int64_t& size) {
  Use use(delete_screen);
  sqlite3_bind_int64(use, 1, id);
  size = -1;
  int rc;
  while ((rc = sqlite3_step(use)) == SQLITE_ROW) size = sqlite3_column_int64(use, 0);
  return rc == SQLITE_DONE;
}

int Spool::Impl::WriteRecord(const Statement& statement, const ActivityRow& row, int64_t id) {
  Use use(statement);
  sqlite3_bind_int64(use, 1, row.project_id);
  BindTime(use, 2, row.start);
  sqlite3_bind_int(use, 3, row.reading.tracked);
  sqlite3_bind_int(use, 4, row.reading.mouse);
  sqlite3_bind_int(use, 5, row.reading.keyboard);
  sqlite3_bind_int(use, 6, row.reading.overall);
  sqlite3_bind_int64(use, 7, row.account);
  sqlite3_bind_text(use, 8, row.signin.data(), static_cast<int>(row.signin.size()), SQLITE_STATIC);
  if (id != 0) sqlite3_bind_int64(use, 9, id);
  return sqlite3_step(use);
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

int64_t Spool::Impl::AddActivity(ActivityRow& row, int64_t running_id, int64_t keep,
                                 std::vector<ScreenRow>& dropped) {
  if (!db) return 0;
  const bool replacing = running_id != 0 && durable;
  // Working time comes first: on a full disk the oldest screenshots give way, each outside
  // the transaction, so that its room is there when the whole step is tried again.
  bool met_full = false, full = false;
  int64_t after = 0;
  for (;;) {
    int64_t id = 0;
    const int rc = replacing ? InsertReplacing(row, running_id, id) : InsertActivity(row);
    if (rc == SQLITE_DONE) {
      disk_full = met_full;
      row.id = replacing ? id : sqlite3_last_insert_rowid(db);
      return row.id;
    }
    full = IsFull(rc);
    met_full = met_full || full;
    if (!full || !DropForRoom(keep, after, dropped)) break;
  }
  if (replacing) {
    LOG_ERROR("Upload spool: running record " << running_id << " cannot become an activity row ("
                                              << Message() << "); it is written apart");
    // Apart, the activity row goes first: a crash in between then queues the record twice
    // rather than not at all.
    const int64_t apart = AddActivity(row, 0, keep, dropped);
    if (apart != 0) {
      Use use(delete_running);
      sqlite3_bind_int64(use, 1, running_id);
      sqlite3_step(use);
    }
    return apart;
  }
  disk_full = full;
  LOG_ERROR("Upload spool: the activity record of project " << row.project_id << " at "
                                                            << row.start << " cannot be written ("
                                                            << Message() << ")");
  return 0;
}

bool Spool::Impl::InsertScreen(ScreenRow& row) {
  Use use(insert_screen);
  sqlite3_bind_int64(use, 1, row.project_id);
  BindTime(use, 2, row.time_slot);
  BindTime(use, 3, row.recorded_at);
  sqlite3_bind_int(use, 4, row.screen.display);
  sqlite3_bind_int(use, 5, row.screen.width);
  sqlite3_bind_int(use, 6, row.screen.height);
  sqlite3_bind_int(use, 7, row.screen.x);
  sqlite3_bind_int(use, 8, row.screen.y);
  sqlite3_bind_text(use, 9, row.filename.data(), static_cast<int>(row.filename.size()), SQLITE_STATIC);
  sqlite3_bind_int64(use, 10, row.file_size);
  sqlite3_bind_int64(use, 11, row.account);
  sqlite3_bind_text(use, 12, row.signin.data(), static_cast<int>(row.signin.size()), SQLITE_STATIC);
  if (sqlite3_step(use) != SQLITE_DONE) return false;
  row.id = sqlite3_last_insert_rowid(db);
  return true;
}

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

Spool::Spool(const fs::path& folder, uint64_t cap_bytes) : m_impl(new Impl(folder, cap_bytes)) {
  m_impl->Open();
  if (!m_impl->durable) return;
  size_t activities = 0, screens = 0;
  {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->AdoptLeftovers();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_impl->db,
                           "SELECT (SELECT COUNT(*) FROM activity), (SELECT COUNT(*) FROM screen)",
                           -1, &raw, nullptr) == SQLITE_OK) {
      const Statement count(raw);
      if (sqlite3_step(raw) == SQLITE_ROW) {
        activities = static_cast<size_t>(sqlite3_column_int64(raw, 0));
        screens = static_cast<size_t>(sqlite3_column_int64(raw, 1));
      }
    }
  }
  LOG_INFO("Upload spool " << m_impl->file << ": " << activities << " activity records and "
                           << screens << " screenshots waiting");
}

Spool::~Spool() = default;

bool Spool::IsDurable() const { return m_impl->durable; }

bool Spool::DiskFull() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  // Writes to the memory database succeed while the file still waits for room.
  return m_impl->disk_full || m_impl->waiting_for_space;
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

const fs::path& Spool::Folder() const { return m_impl->folder; }

int64_t Spool::AddActivity(ActivityRow& row, std::vector<ScreenRow>* dropped, int64_t keep) {
  return AddActivityReplacingRunning(row, 0, dropped, keep);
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

int64_t Spool::AddScreen(ScreenRow& row, std::vector<ScreenRow>* dropped, int64_t keep) {
  if (!IsPlainName(row.filename)) {
    LOG_ERROR("Upload spool: screenshot file name \"" << row.filename << "\" is not a plain file name");
    return 0;
  }
  std::string why;
  if (!FlushFile(m_impl->folder / row.filename, row.file_size, why)) {
    LOG_ERROR("Upload spool: screenshot file " << row.filename << " cannot be flushed (" << why << ")");
    return 0;
  }
  // The file's name is durable only once the folder is flushed too.
  if (m_impl->dir_fd >= 0) ::fsync(m_impl->dir_fd);

  std::vector<ScreenRow> victims;
  {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    Impl& impl = *m_impl;
    if (!impl.db) return 0;
    const uint64_t size = static_cast<uint64_t>(row.file_size);
    if (impl.screen_bytes + size <= impl.cap) {
      if (!impl.InsertScreen(row)) {
        impl.disk_full = impl.IsFull(sqlite3_errcode(impl.db));
        LOG_ERROR("Upload spool: screenshot " << row.filename << " cannot be written (" << impl.Message() << ")");
        return 0;
      }
      impl.disk_full = false;
      impl.screen_bytes += size;
    } else {
      // The drops and the new row commit together, so a crash cannot drop without adding.
      uint64_t total = impl.screen_bytes;
      bool ok = impl.Exec("BEGIN IMMEDIATE");
      while (ok && total + size > impl.cap) {
        ScreenRow victim;
        {
          Use use(impl.oldest_screen);
          sqlite3_bind_int64(use, 1, keep);
          sqlite3_bind_int64(use, 2, 0);
          const int rc = sqlite3_step(use);
          if (rc == SQLITE_DONE) break;
          ok = rc == SQLITE_ROW;
          if (ok) ReadScreen(use, victim);
        }
        int64_t victim_size = 0;
        ok = ok && impl.DeleteScreen(victim.id, victim_size);
        if (ok) {
          total -= std::min<uint64_t>(total, static_cast<uint64_t>(std::max<int64_t>(0, victim_size)));
          victims.push_back(std::move(victim));
        }
      }
      ok = ok && impl.InsertScreen(row) && impl.Exec("COMMIT");
      if (!ok) {
        LOG_ERROR("Upload spool: screenshot " << row.filename << " cannot be written (" << impl.Message() << ")");
        impl.Exec("ROLLBACK");
        row.id = 0;
        return 0;
      }
      impl.screen_bytes = total + size;
    }
  }
  for (ScreenRow& victim : victims) {
    LOG_ERROR("Upload spool full (" << m_impl->cap << " bytes of screenshots): dropped screenshot "
                                    << victim.filename << " of project " << victim.project_id
                                    << " recorded at " << victim.recorded_at << " ("
                                    << victim.file_size << " bytes)");
    if (IsPlainName(victim.filename)) {
      boost::system::error_code error;
      fs::remove(m_impl->folder / victim.filename, error);
    }
    if (dropped) dropped->push_back(std::move(victim));
  }
  return row.id;
}

bool Spool::RemoveActivity(int64_t id) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  if (!m_impl->db) return false;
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

bool Spool::OpenScreenFile(const std::string& filename, std::unique_ptr<std::istream>& stream,
                           int64_t& size) const {
  stream.reset();
  std::string why;
  const FileDescriptor file(IsPlainName(filename)
                                ? ::open((m_impl->folder / filename).c_str(),
                                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                                : -1);
  const int fd = file.get();
  if (!IsPlainName(filename)) {
    why = "not a plain file name";
  } else if (fd < 0) {
    why = errno == ELOOP ? "a symbolic link" : ErrnoText();
  }
  std::string content;
  if (fd >= 0) {
    // The checks are made on what was opened, so a name swapped meanwhile changes nothing.
    struct stat info;
    if (::fstat(fd, &info) != 0) {
      why = ErrnoText();
    } else if (!S_ISREG(info.st_mode)) {
      why = "not a regular file";
    } else {
      content.reserve(static_cast<size_t>(info.st_size));
      char buffer[65536];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
      if (got < 0) why = ErrnoText();
    }
  }
  if (!why.empty()) {
    LOG_ERROR("Upload spool: screenshot file " << filename << " cannot be read (" << why << ")");
    return false;
  }
  size = static_cast<int64_t>(content.size());
  stream = std::make_unique<std::istringstream>(std::move(content));
  return true;
}

uint64_t Spool::ScreenBytes() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->screen_bytes;
}

size_t Spool::RemoveOrphanFiles() {
  if (!m_impl->durable || m_impl->keep_files) return 0;
  std::unordered_set<std::string> referenced;
  {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_impl->db, "SELECT filename FROM screen", -1, &raw, nullptr) != SQLITE_OK) {
      return 0;
    }
    const Statement select(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(raw, 0);
      if (name) referenced.insert(reinterpret_cast<const char*>(name));
    }
    // Without the full list every file would look like an orphan.
    if (rc != SQLITE_DONE) {
      LOG_ERROR("Upload spool: the screenshot rows cannot be read (" << m_impl->Message()
                                                                     << "); no file is removed");
      return 0;
    }
  }
  size_t removed = 0;
  boost::system::error_code error;
  for (fs::directory_iterator it(m_impl->folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!IsScreenFileName(name) || referenced.count(name)) continue;
    boost::system::error_code status_error;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), status_error))) continue;
    boost::system::error_code remove_error;
    if (fs::remove(it->path(), remove_error)) {
      ++removed;
      LOG_INFO("Upload spool: removed leftover screenshot file " << name);
    } else if (remove_error) {
      LOG_ERROR("Upload spool: leftover screenshot file " << name << " cannot be removed ("
                                                          << remove_error.message() << ")");
    }
  }
  return removed;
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
    impl.disk_full = impl.IsFull(sqlite3_errcode(impl.db));
    LOG_ERROR("Upload spool: the running record of project " << row.project_id << " at "
                                                             << row.start << " cannot be written ("
                                                             << impl.Message() << ")");
  }
  return ok;
}

bool Spool::RemoveRunning(int64_t id) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  Impl& impl = *m_impl;
  if (!impl.durable || !impl.db || id == 0) return false;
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

bool Spool::IsScreenFileName(const std::string& name) {
  size_t at = 0;
  auto digits = [&](size_t count) {  // exactly `count` digits, or at least one when 0
    size_t n = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && (count == 0 || n < count)) {
      ++at;
      ++n;
    }
    return count == 0 ? n > 0 : n == count;
  };
  auto literal = [&](char c) {
    if (at >= name.size() || name[at] != c) return false;
    ++at;
    return true;
  };
  auto optional = [&](char c) {
    literal(c);
    return true;
  };
  if (!(digits(4) && literal('-') && digits(2) && literal('-') && digits(2) && literal('T') &&
        digits(6) && literal('-') && optional('-') && digits(0) && literal('x') && optional('-') &&
        digits(0))) {
    return false;
  }
  if (at < name.size() && name[at] == '-') {
    ++at;
    if (!digits(0)) return false;
  }
  return name.compare(at, std::string::npos, ".jpg") == 0;
}

}  // namespace Vantrell
