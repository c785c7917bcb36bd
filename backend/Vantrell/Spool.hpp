// The upload spool: every activity record and screenshot waiting for upload, kept in an SQLite
// database in the application folder, so that what is queued survives a quit, a crash or a
// power cut and goes out at the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "backend/ImageHandling.hpp"
#include "backend/Vantrell/Activity.hpp"

namespace Vantrell {

// One row per queued item, written when the item is queued and deleted when its upload has
// settled it; rows are listed in the order they were added. Instants are kept in whole
// seconds (the core makes them so). Safe to call from any thread; no call throws: failures
// write an Error record and report themselves in the result.
//
// When the database cannot be opened (an unwritable folder, a disk error, a name that is a
// link or not a regular file) the spool runs in memory for the rest of the run, so the client
// keeps tracking. A database of a newer layout is left untouched for the client that wrote
// it, and the spool runs in memory; an older layout is brought up to date. One that is
// corrupt, or holds tables but no layout version of ours, is moved aside, never written to,
// with every screenshot file of the folder moved into a folder beside it, and a fresh one is
// started. A full disk costs screenshots, never activity records while a screenshot is left
// to give way; a spool in memory for lack of room goes back to its file when there is room.
class Spool {
 public:
  struct ActivityRow {
    int64_t id = 0;  // given by AddActivity
    uint32_t project_id = 0;
    boost::posix_time::ptime start;
    Activity<unsigned short>::Reading reading;
    uint32_t account = 0;  // the user id it was recorded under; 0 while not yet known
    std::string signin;    // the key of the sign-in it was recorded under
    std::string server;    // the base URL it was recorded on; empty when not known
  };

  struct ScreenRow {
    int64_t id = 0;  // given by AddScreen
    uint32_t project_id = 0;
    boost::posix_time::ptime time_slot;
    boost::posix_time::ptime recorded_at;
    ImageHandling::ScreenInfo screen;
    std::string filename;  // a plain file name in the spool's folder
    int64_t file_size = 0;  // set by AddScreen from the file itself
    uint32_t account = 0;
    std::string signin;
    std::string server;
  };

  // The database's name in the folder; a corrupt one becomes "<name>.corrupt-<UTC time>", one
  // of another program "<name>.foreign-<UTC time>", each with its "<...>.files" folder.
  static const char* const FileName;
  static constexpr uint64_t DefaultCapBytes = 500ull * 1024 * 1024;

  // Opens or creates the database in `folder` (created when missing). `cap_bytes` bounds the
  // total size of the screenshot files waiting (the installation's "spool_cap_mb" in MiB).
  explicit Spool(const boost::filesystem::path& folder, uint64_t cap_bytes = DefaultCapBytes);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // False while the spool runs in memory only.
  bool IsDurable() const;
  // Whether the last write met a disk without room, or the spool is in memory waiting for
  // room for its file.
  bool DiskFull() const;
  // In memory because the disk had no room for the database when it was opened.
  bool WaitingForSpace() const;
  // While WaitingForSpace: tries the database file again and, when it opens, moves every row
  // held in memory into it (new ids: the pairs old id, new id) and becomes durable; false
  // while there is still no room (the rows stay in memory).
  bool ReturnToFile(std::vector<std::pair<int64_t, int64_t>>& activities,
                    std::vector<std::pair<int64_t, int64_t>>& screens);
  const boost::filesystem::path& Folder() const;

  // Adds the row and returns its id (above 0), also stored in `row.id`; 0 when it could not
  // be written (Error record), the item then lives only in the caller's queue. On a full disk
  // the oldest screenshots (never `keep`) give way, files first, until the row fits; they are
  // appended to `dropped`.
  int64_t AddActivity(ActivityRow& row, std::vector<ScreenRow>* dropped = nullptr,
                      int64_t keep = 0);

  // Adds a screenshot whose file `row.filename` in the folder has been completely written and
  // closed: the file is flushed to disk and measured before its row is written, so a row never
  // names a file that a power cut could leave short. When the waiting files would exceed the
  // cap, the oldest screenshots (never `keep`, e.g. the one being uploaded, never the new one)
  // are dropped, rows and files, with an Error record each, and appended to `dropped`.
  // Returns the id as AddActivity does; 0 also when the file is missing or the name not plain.
  int64_t AddScreen(ScreenRow& row, std::vector<ScreenRow>* dropped = nullptr, int64_t keep = 0);

  // Deletes the row once its upload is settled; false when no such row. The screenshot's file
  // is the caller's: delete it after the row, so a crash in between leaves an orphan file,
  // which RemoveOrphanFiles clears, rather than a row without its file.
  bool RemoveActivity(int64_t id);
  bool RemoveScreen(int64_t id);

  // Gives the rows of sign-in `signin` still at account 0 the user id `account` (once that
  // sign-in's user details have arrived); returns how many rows changed. An empty key
  // resolves nothing.
  size_t ResolveSignIn(const std::string& signin, uint32_t account);
  // Gives the rows of sign-in `signin` without a server (taken over from an older layout)
  // the server `server`, which that sign-in's key names; returns how many rows changed.
  size_t ResolveServer(const std::string& signin, const std::string& server);

  // Rows oldest first, all of them or only one account's. Rows that cannot be read back (a
  // value out of range, a file name that is not plain) are deleted with an Error record each.
  std::vector<ActivityRow> LoadActivities();
  std::vector<ActivityRow> LoadActivities(uint32_t account);
  std::vector<ScreenRow> LoadScreens();
  std::vector<ScreenRow> LoadScreens(uint32_t account);

  // Opens a screenshot file of the folder for upload: only a plain name that is a regular file
  // itself, never a link's target. False, with an Error record and a null stream, otherwise.
  bool OpenScreenFile(const std::string& filename, std::unique_ptr<std::istream>& stream,
                      int64_t& size) const;

  // Total size of the screenshot files the rows hold.
  uint64_t ScreenBytes() const;

  // Removes the screenshot files in the folder that no row names; returns how many. Call it at
  // start-up before any capture runs, since a capture writes its file before its row. Does
  // nothing while in memory: what an unreadable spool named is unknown.
  size_t RemoveOrphanFiles();

  // The records a tracking run is still counting or holding back, brought up to date now and
  // then (each write costs an fsync), so that a crash loses only the time since the last
  // write: the next open of the spool turns every one left over into an activity row with
  // the time, account and sign-in key it had, so it goes out only under its own sign-in.
  // Nothing is kept while the spool runs in memory. A write on a full disk fails (the record
  // waits in memory for its close, which makes room as AddActivity does).
  //
  // Writes the running row (a new one when row.id is 0, whose id it then gets); false when
  // it could not be written (Error record) or the spool runs in memory.
  bool SaveRunning(ActivityRow& row);
  bool RemoveRunning(int64_t id);
  // The running rows, oldest first.
  std::vector<ActivityRow> LoadRunning();
  // As AddActivity, and running row `running_id` (0: none) goes in the same transaction, so a
  // crash leaves either the running row or the activity row, never both nor neither.
  int64_t AddActivityReplacingRunning(ActivityRow& row, int64_t running_id,
                                      std::vector<ScreenRow>* dropped = nullptr, int64_t keep = 0);

  // Where the items that the database refused at a quit wait for the next start: a text file
  // in the folder, taken into the database, once, when it opens; while it cannot be taken in,
  // RemoveOrphanFiles keeps every file, since it may name some.
  static const char* const AsideName;
  // Adds the rows (each activity row with the running row it replaces, 0 for none) to that
  // file, written whole through a temporary file; false, with `why`, when it cannot be
  // written. `where` names the file.
  bool KeepAside(const std::vector<std::pair<ActivityRow, int64_t>>& activities,
                 const std::vector<ScreenRow>& screens, std::string& where, std::string& why);

  // The steps of taking the aside file in at an open: read, its rows written and not yet
  // committed, committed, the file gone.
  enum class AsideStep { Read, Written, Committed, Removed };
  // Tests only: called at each step on the opening thread; it may throw there to end the open
  // as a crash would, and the database then keeps only what was committed.
  static void SetAsideStepHook(std::function<void(AsideStep)> hook);

  // Tests only: asked before each write of a row; a result other than 0 (SQLITE_OK) fails the
  // write with that SQLite result code, as a disk error or a read-only file system would.
  void SetWriteFault(std::function<int()> fault);
  // Tests only: run before each change of the database (a row written, deleted or updated),
  // with the spool's own lock held, as a disk that does not answer holds the thread that
  // writes; it may wait there.
  void SetStall(std::function<void()> stall);

  // Whether `name` has the form of a screenshot file: "2013-05-06T093007--960x0.jpg", with
  // an optional "-N" before ".jpg".
  static bool IsScreenFileName(const std::string& name);

 private:
  class Impl;

  std::unique_ptr<Impl> m_impl;
};

}  // namespace Vantrell
