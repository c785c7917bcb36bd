// The rows' form in the tables: instants as whole seconds since 1970, and the checks that a
// row read back holds values in range and a plain file name.
#include "backend/Vantrell/SpoolImpl.hpp"

#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace Vantrell {

using boost::posix_time::ptime;

namespace SpoolDetail {

namespace {

const ptime& Epoch() {
  static const ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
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

std::string ReadText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(s, column)))
              : std::string();
}

}  // namespace

void BindTime(sqlite3_stmt* statement, int index, const ptime& time) {
  if (time.is_special()) {
    sqlite3_bind_null(statement, index);
  } else {
    sqlite3_bind_int64(statement, index, (time - Epoch()).total_seconds());
  }
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool ReadActivity(sqlite3_stmt* s, Spool::ActivityRow& row) {
  row.id = sqlite3_column_int64(s, 0);
  row.signin = ReadText(s, 8);
  row.server = ReadText(s, 9);
  return ReadNumber(s, 1, row.project_id) && ReadTime(s, 2, row.start) &&
         ReadNumber(s, 3, row.reading.tracked) && ReadNumber(s, 4, row.reading.mouse) &&
         ReadNumber(s, 5, row.reading.keyboard) && ReadNumber(s, 6, row.reading.overall) &&
         ReadNumber(s, 7, row.account);
}

bool ReadScreen(sqlite3_stmt* s, Spool::ScreenRow& row) {
  row.id = sqlite3_column_int64(s, 0);
  row.filename = ReadText(s, 9);
  row.signin = ReadText(s, 12);
  row.server = ReadText(s, 13);
  return ReadNumber(s, 1, row.project_id) && ReadTime(s, 2, row.time_slot) &&
         ReadTime(s, 3, row.recorded_at) && ReadNumber(s, 4, row.screen.display) &&
         ReadNumber(s, 5, row.screen.width) && ReadNumber(s, 6, row.screen.height) &&
         ReadNumber(s, 7, row.screen.x) && ReadNumber(s, 8, row.screen.y) &&
         ReadInteger(s, 10, 0, std::numeric_limits<int64_t>::max(), row.file_size) &&
         ReadNumber(s, 11, row.account) && IsPlainName(row.filename);
}

}  // namespace SpoolDetail

using namespace SpoolDetail;

int Spool::Impl::WriteRecord(const Statement& statement, const ActivityRow& row, int64_t id) {
  if (const int fault = Fault()) return fault;
  Use use(statement);
  sqlite3_bind_int64(use, 1, row.project_id);
  BindTime(use, 2, row.start);
  sqlite3_bind_int(use, 3, row.reading.tracked);
  sqlite3_bind_int(use, 4, row.reading.mouse);
  sqlite3_bind_int(use, 5, row.reading.keyboard);
  sqlite3_bind_int(use, 6, row.reading.overall);
  sqlite3_bind_int64(use, 7, row.account);
  sqlite3_bind_text(use, 8, row.signin.data(), static_cast<int>(row.signin.size()), SQLITE_STATIC);
  sqlite3_bind_text(use, 9, row.server.data(), static_cast<int>(row.server.size()), SQLITE_STATIC);
  if (id != 0) sqlite3_bind_int64(use, 10, id);
  return sqlite3_step(use);
}

bool Spool::Impl::InsertScreen(ScreenRow& row) {
  if (Fault() != SQLITE_OK) return false;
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
  sqlite3_bind_text(use, 13, row.server.data(), static_cast<int>(row.server.size()), SQLITE_STATIC);
  if (sqlite3_step(use) != SQLITE_DONE) return false;
  row.id = sqlite3_last_insert_rowid(db);
  return true;
}

void Spool::SetWriteFault(std::function<int()> fault) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  m_impl->write_fault = std::move(fault);
}

void Spool::SetStall(std::function<void()> stall) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  m_impl->stall = std::move(stall);
}

}  // namespace Vantrell
