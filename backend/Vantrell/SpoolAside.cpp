// The items the database refused when the client quit (held by another program, an I/O
// error, a file system turned read-only): kept in a text file beside it, one line per item,
// and taken into the database, once, when it next opens: the transaction that takes them in
// names the file, so a crash before the file is gone never takes them in twice.
#include "backend/Vantrell/SpoolImpl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "backend/Log.hpp"
#include "backend/Utility.hpp"

namespace Vantrell {

using namespace SpoolDetail;

const char* const Spool::AsideName = "spool.db.aside";

namespace {

const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

std::mutex g_step_lock;
// Tests only (Spool::SetAsideStepHook); guarded by g_step_lock.
std::function<void(Spool::AsideStep)> g_step_hook;

void Step(Spool::AsideStep step) {
  std::function<void(Spool::AsideStep)> hook;
  {
    std::lock_guard<std::mutex> guard(g_step_lock);
    hook = g_step_hook;
  }
  if (hook) hook(step);
}

// Texts go between tabs: '%', tab, line ends and NUL are written as "%XX".
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

std::string Time(const boost::posix_time::ptime& time) {
  return time.is_special() ? "-" : std::to_string((time - kEpoch).total_seconds());
}

bool ReadTime(const std::string& text, boost::posix_time::ptime& out) {
  if (text == "-") {
    out = boost::posix_time::ptime();
    return true;
  }
  int64_t seconds = 0;
  std::istringstream in(text);
  if (!(in >> seconds) || !in.eof() || seconds < -17987443200LL || seconds > 253402300799LL) {
    return false;
  }
  out = kEpoch + boost::posix_time::seconds(static_cast<long>(seconds));
  return true;
}

template <typename T>
bool ReadNumber(const std::string& text, T& out) {
  int64_t value = 0;
  std::istringstream in(text);
  if (!(in >> value) || !in.eof() || value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

// One line: "activity", running row, project, start, tracked, mouse, keyboard, overall,
// account, sign-in key, server; or "screen", project, time slot, recorded at, display, width,
// height, x, y, file name, account, sign-in key, server.
bool ReadLine(const std::string& line, Spool::ActivityRow& activity, int64_t& running,
              Spool::ScreenRow& screen, bool& is_screen) {
  const std::vector<std::string> f = Fields(line);
  if (f[0] == "activity" && f.size() == 11) {
    is_screen = false;
    return ReadNumber(f[1], running) && ReadNumber(f[2], activity.project_id) &&
           ReadTime(f[3], activity.start) && ReadNumber(f[4], activity.reading.tracked) &&
           ReadNumber(f[5], activity.reading.mouse) && ReadNumber(f[6], activity.reading.keyboard) &&
           ReadNumber(f[7], activity.reading.overall) && ReadNumber(f[8], activity.account) &&
           Unescape(f[9], activity.signin) && Unescape(f[10], activity.server);
  }
  if (f[0] == "screen" && f.size() == 13) {
    is_screen = true;
    return ReadNumber(f[1], screen.project_id) && ReadTime(f[2], screen.time_slot) &&
           ReadTime(f[3], screen.recorded_at) && ReadNumber(f[4], screen.screen.display) &&
           ReadNumber(f[5], screen.screen.width) && ReadNumber(f[6], screen.screen.height) &&
           ReadNumber(f[7], screen.screen.x) && ReadNumber(f[8], screen.screen.y) &&
           Unescape(f[9], screen.filename) && IsPlainName(screen.filename) &&
           ReadNumber(f[10], screen.account) && Unescape(f[11], screen.signin) &&
           Unescape(f[12], screen.server);
  }
  return false;
}

// Writes `text` to `path` through a temporary file that is flushed and then renamed over it,
// so that a crash leaves the old content or the new, never a part.
bool WriteWhole(const fs::path& path, const std::string& text, std::string& why) {
  const fs::path temporary = path.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  bool ok = done == text.size() && ::fsync(fd) == 0;
  if (!ok) why = std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    why = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// The aside files whose items a start took in, by their content's digest; a row lives only
// while its file may still be there.
const char* const kTakenTable =
    "CREATE TABLE IF NOT EXISTS aside_taken (digest TEXT PRIMARY KEY NOT NULL)";

// Empty when it cannot be made.
std::string Digest(const std::string& content) {
  try {
    return Utility::GenerateSHA1(content);
  } catch (const std::exception& e) {
    LOG_ERROR("Upload spool: no digest of the aside file: " << e.what());
    return std::string();
  }
}

// Runs `sql` with the digest as ?1; false when it fails.
bool ExecWithDigest(sqlite3* db, const char* sql, const std::string& digest) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
  const Statement statement(raw);
  sqlite3_bind_text(raw, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
  return sqlite3_step(raw) == SQLITE_DONE;
}

bool NoteTaken(sqlite3* db, const std::string& digest) {
  return ExecWithDigest(db, "INSERT OR IGNORE INTO aside_taken (digest) VALUES (?1)", digest);
}

void ForgetTaken(sqlite3* db, const std::string& digest) {
  // Left behind, the row only ever stands for the file that is gone.
  ExecWithDigest(db, "DELETE FROM aside_taken WHERE digest = ?1", digest);
}

std::string ReadWhole(const fs::path& path, bool& found) {
  std::ifstream in(path.string(), std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream whole;
  if (found) whole << in.rdbuf();
  return whole.str();
}

}  // namespace

void Spool::SetAsideStepHook(std::function<void(AsideStep)> hook) {
  std::lock_guard<std::mutex> guard(g_step_lock);
  g_step_hook = std::move(hook);
}

bool Spool::KeepAside(const std::vector<std::pair<ActivityRow, int64_t>>& activities,
                      const std::vector<ScreenRow>& screens, std::string& where, std::string& why) {
  const fs::path path = m_impl->folder / AsideName;
  where = path.string();
  std::string text;
  {
    // What an earlier quit kept and this start could not take in stays with it.
    std::ifstream earlier(path.string(), std::ios::binary);
    std::string line;
    while (std::getline(earlier, line)) {
      if (!line.empty()) text += line + "\n";
    }
  }
  for (const auto& entry : activities) {
    const ActivityRow& row = entry.first;
    text += "activity\t" + std::to_string(entry.second) + "\t" + std::to_string(row.project_id) +
            "\t" + Time(row.start) + "\t" + std::to_string(row.reading.tracked) + "\t" +
            std::to_string(row.reading.mouse) + "\t" + std::to_string(row.reading.keyboard) +
            "\t" + std::to_string(row.reading.overall) + "\t" + std::to_string(row.account) +
            "\t" + Escape(row.signin) + "\t" + Escape(row.server) + "\n";
  }
  for (const ScreenRow& row : screens) {
    text += "screen\t" + std::to_string(row.project_id) + "\t" + Time(row.time_slot) + "\t" +
            Time(row.recorded_at) + "\t" + std::to_string(row.screen.display) + "\t" +
            std::to_string(row.screen.width) + "\t" + std::to_string(row.screen.height) + "\t" +
            std::to_string(row.screen.x) + "\t" + std::to_string(row.screen.y) + "\t" +
            Escape(row.filename) + "\t" + std::to_string(row.account) + "\t" +
            Escape(row.signin) + "\t" + Escape(row.server) + "\n";
  }
  if (!WriteWhole(path, text, why)) return false;
  if (m_impl->dir_fd >= 0) ::fsync(m_impl->dir_fd);
  return true;
}

bool Spool::Impl::TakeAside() {
  const fs::path path = folder / AsideName;
  bool found = false;
  const std::string content = ReadWhole(path, found);
  if (!found) return true;
  std::vector<std::pair<ActivityRow, int64_t>> activities;
  std::vector<ScreenRow> screens;
  std::istringstream in(content);
  std::string line;
  size_t number = 0, unreadable = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    ActivityRow activity;
    ScreenRow screen;
    int64_t running = 0;
    bool is_screen = false;
    if (!ReadLine(line, activity, running, screen, is_screen)) {
      LOG_ERROR("Upload spool: line " << number << " of " << path << " cannot be read");
      ++unreadable;
      continue;
    }
    if (is_screen) {
      struct stat info;
      if (::lstat((folder / screen.filename).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        LOG_ERROR("Upload spool: screenshot file " << screen.filename << " named in " << path
                                                   << " is gone; its screenshot is dropped");
        continue;
      }
      screen.file_size = static_cast<int64_t>(info.st_size);
      screens.push_back(std::move(screen));
    } else {
      activities.emplace_back(std::move(activity), running);
    }
  }
  Step(AsideStep::Read);

  // The transaction that takes the items in also names the file by its content, so that a
  // start after a crash that left the file behind finds them taken in and takes none twice.
  const std::string digest = Digest(content);
  if (digest.empty()) {
    LOG_ERROR("Upload spool: the items kept in " << path
                                                 << " cannot be taken in; they stay there for the"
                                                    " next start");
    return false;
  }
  bool taken_before = false;
  bool ok = Exec("BEGIN IMMEDIATE") && Exec(kTakenTable);
  if (ok) {
    sqlite3_stmt* raw = nullptr;
    ok = sqlite3_prepare_v2(db, "SELECT 1 FROM aside_taken WHERE digest = ?1", -1, &raw,
                            nullptr) == SQLITE_OK;
    const Statement find(raw);
    if (ok) {
      sqlite3_bind_text(raw, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(raw);
      ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
      taken_before = rc == SQLITE_ROW;
    }
  }
  for (const auto& entry : activities) {
    if (!ok || taken_before) break;
    ok = InsertActivity(entry.first) == SQLITE_DONE;
    if (ok && entry.second != 0) {
      // The running row it replaced, if it is still the same record: only then, so that a
      // fresh database's row of that number is never taken for it.
      sqlite3_stmt* raw = nullptr;
      ok = sqlite3_prepare_v2(db,
                              "DELETE FROM running WHERE id = ?1 AND project_id = ?2 AND"
                              " start IS ?3 AND signin = ?4",
                              -1, &raw, nullptr) == SQLITE_OK;
      const Statement remove(raw);
      if (!ok) break;
      sqlite3_bind_int64(raw, 1, entry.second);
      sqlite3_bind_int64(raw, 2, entry.first.project_id);
      BindTime(raw, 3, entry.first.start);
      sqlite3_bind_text(raw, 4, entry.first.signin.data(),
                        static_cast<int>(entry.first.signin.size()), SQLITE_STATIC);
      ok = sqlite3_step(raw) == SQLITE_DONE;
    }
  }
  for (ScreenRow& row : screens) {
    if (!ok || taken_before) break;
    ok = InsertScreen(row);
  }
  if (ok && !taken_before) ok = NoteTaken(db, digest);
  if (ok && !taken_before) Step(AsideStep::Written);
  ok = ok && Exec("COMMIT");
  if (!ok) {
    LOG_ERROR("Upload spool: the items kept in " << path << " cannot be taken in ("
                                                 << Message() << "); they stay there for the next start");
    if (!sqlite3_get_autocommit(db)) Exec("ROLLBACK");
    return false;
  }
  Step(AsideStep::Committed);
  boost::system::error_code error;
  if (unreadable > 0) {
    // Kept for a person to look at, under a name no start reads again.
    const std::string aside = path.string() + ".unreadable-" +
                              boost::posix_time::to_iso_string(
                                  boost::posix_time::second_clock::universal_time());
    fs::rename(path, aside, error);
    LOG_ERROR("Upload spool: " << unreadable << " lines of " << path
                               << " cannot be read; the file is kept as " << aside);
  } else {
    fs::remove(path, error);
  }
  if (error) {
    LOG_ERROR("Upload spool: " << path << " cannot be removed after it was taken in ("
                               << error.message() << ")");
  }
  const bool gone = !error && dir_fd >= 0 && ::fsync(dir_fd) == 0;
  Step(AsideStep::Removed);
  if (gone) {
    // The file cannot come back: its name in the database may go, so that a later file of
    // the same content is taken in. A name left behind only ever stands for this file.
    ForgetTaken(db, digest);
  }
  if (taken_before) {
    LOG_INFO("Upload spool: the items kept aside in " << path
                                                      << " were taken in at an earlier start");
  } else {
    LOG_INFO("Upload spool: " << activities.size() << " activity records and " << screens.size()
                              << " screenshots kept aside at the last quit are queued");
  }
  RecountScreenBytes();
  return true;
}

}  // namespace Vantrell
