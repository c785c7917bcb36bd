// The upload spool's connection: where it is opened (the file, or memory when the file cannot
// be used), its close, and the count of what waits at the start.
#include "backend/Vantrell/SpoolImpl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>

#include "backend/Log.hpp"

namespace Vantrell {

using namespace SpoolDetail;

const char* const Spool::FileName = "spool.db";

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

void Spool::Impl::Close() {
  Statement* const* statements = AllStatements();
  for (size_t i = 0; i < kStatements; ++i) statements[i]->reset();
  if (db) sqlite3_close(db);  // also when opening failed: the handle still needs closing
  db = nullptr;
}

Spool::Spool(const fs::path& folder, uint64_t cap_bytes) : m_impl(new Impl(folder, cap_bytes)) {
  m_impl->Open();
  if (!m_impl->durable) return;
  size_t activities = 0, screens = 0;
  {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // Before the leftovers: an item kept aside takes the place of its running row.
    m_impl->TakeAside();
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

const fs::path& Spool::Folder() const { return m_impl->folder; }

}  // namespace Vantrell
