// The two upload queues and their durable mirror: posting items, the spool's opening at start,
// its full-disk news and its return to the file, and the switches of the network thread.
#include "backend/Vantrell/Backend.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"

namespace Vantrell {

namespace {

Spool::ActivityRow RowOf(const Backend::ActivityData& item) {
  Spool::ActivityRow row;
  row.project_id = item.project_id;
  row.start = item.start;
  row.reading = item.reading;
  row.account = item.account;
  row.signin = item.signin;
  row.server = item.server;
  return row;
}

Spool::ScreenRow RowOf(const Backend::ScreenData& item) {
  Spool::ScreenRow row;
  row.project_id = item.project_id;
  row.time_slot = item.time_slot;
  row.recorded_at = item.recorded_at;
  row.screen = item.screen;
  row.filename = item.filename;
  row.account = item.account;
  row.signin = item.signin;
  row.server = item.server;
  return row;
}

Backend::ActivityData ItemOf(const Spool::ActivityRow& row) {
  Backend::ActivityData item;
  item.project_id = row.project_id;
  item.start = row.start;
  item.reading = row.reading;
  item.account = row.account;
  item.signin = row.signin;
  item.server = row.server;
  item.spool_id = row.id;
  return item;
}

Backend::ScreenData ItemOf(const Spool::ScreenRow& row) {
  Backend::ScreenData item;
  item.project_id = row.project_id;
  item.time_slot = row.time_slot;
  item.recorded_at = row.recorded_at;
  item.screen = row.screen;
  item.filename = row.filename;
  item.account = row.account;
  item.signin = row.signin;
  item.server = row.server;
  item.spool_id = row.id;
  return item;
}

}  // namespace

void Backend::PostToNetwork(const ActivityData& data) {
  bool tell = false, refused = false;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    spoolWaitingLocked();
    ActivityData item = data;
    item.account = knownAccountLocked(item.signin, item.account);
    item.server = knownServerLocked(item.signin, item.server);
    item.queue_key = ++m_next_key;
    if (m_spool) {
      Spool::ActivityRow row = RowOf(item);
      std::vector<Spool::ScreenRow> dropped;
      item.spool_id =
          m_spool->AddActivityReplacingRunning(row, item.running_id, &dropped, m_uploading_screen);
      forgetDroppedLocked(dropped);
      tell = diskFullNewsLocked();
    }
    // A record the spool refused keeps its running row's id, so that the row it is written
    // in later takes that row's place.
    if (item.spool_id != 0) item.running_id = 0;
    refused = m_spool && item.spool_id == 0;
    m_activity_queue.push_back(item);
  }
  if (tell) tellDiskFull();
  if (refused) spoolRefused();
}

void Backend::PostToNetwork(const ScreenData& data) {
  bool tell = false, refused = false;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    spoolWaitingLocked();
    ScreenData item = data;
    item.account = knownAccountLocked(item.signin, item.account);
    item.server = knownServerLocked(item.signin, item.server);
    item.queue_key = ++m_next_key;
    if (m_spool) {
      Spool::ScreenRow row = RowOf(item);
      std::vector<Spool::ScreenRow> dropped;
      item.spool_id = m_spool->AddScreen(row, &dropped, m_uploading_screen);
      // The spool has removed the rows and files of the screenshots beyond its cap.
      forgetDroppedLocked(dropped);
      tell = diskFullNewsLocked();
    }
    refused = m_spool && item.spool_id == 0;
    m_screen_queue.push_back(item);
  }
  if (tell) tellDiskFull();
  if (refused) spoolRefused();
}

void Backend::forgetDroppedLocked(const std::vector<Spool::ScreenRow>& dropped) {
  for (const Spool::ScreenRow& gone : dropped) {
    m_screen_queue.erase(std::remove_if(m_screen_queue.begin(), m_screen_queue.end(),
                                        [&gone](const ScreenData& queued) {
                                          return queued.spool_id == gone.id;
                                        }),
                         m_screen_queue.end());
  }
}

bool Backend::diskFullNewsLocked() {
  if (m_disk_full_told || !m_spool->DiskFull()) return false;
  m_disk_full_told = true;
  return true;
}

void Backend::tellDiskFull() {
  const Exception::Notice error =
      Exception::Notice() << Exception::ErrorMessage(
          "The disk is full: screenshots waiting for upload are dropped to keep the activity "
          "records. Free some space on the disk.");
  m_platform->GUIGenericError(&error);
}

void Backend::spoolWaitingLocked() {
  if (!m_spool) return;
  if (m_spool->WaitingForSpace()) {
    std::vector<std::pair<int64_t, int64_t>> activities, screens;
    if (!m_spool->ReturnToFile(activities, screens)) return;
    // The queued items now have rows of the file; rows the file held before it could not be
    // opened join the queues ahead of them, as the older ones.
    std::map<int64_t, int64_t> new_activity(activities.begin(), activities.end());
    std::map<int64_t, int64_t> new_screen(screens.begin(), screens.end());
    std::set<int64_t> moved_activity, moved_screen;
    for (ActivityData& item : m_activity_queue) {
      const auto found = new_activity.find(item.spool_id);
      item.spool_id = found == new_activity.end() ? 0 : found->second;
      if (item.spool_id != 0) moved_activity.insert(item.spool_id);
    }
    for (ScreenData& item : m_screen_queue) {
      const auto found = new_screen.find(item.spool_id);
      item.spool_id = found == new_screen.end() ? 0 : found->second;
      if (item.spool_id != 0) moved_screen.insert(item.spool_id);
    }
    std::deque<ActivityData> earlier_activities;
    for (const Spool::ActivityRow& row : m_spool->LoadActivities()) {
      if (moved_activity.count(row.id)) continue;
      earlier_activities.push_back(ItemOf(row));
      earlier_activities.back().queue_key = ++m_next_key;
    }
    std::deque<ScreenData> earlier_screens;
    for (const Spool::ScreenRow& row : m_spool->LoadScreens()) {
      if (moved_screen.count(row.id)) continue;
      earlier_screens.push_back(ItemOf(row));
      earlier_screens.back().queue_key = ++m_next_key;
    }
    m_activity_queue.insert(m_activity_queue.begin(), earlier_activities.begin(),
                            earlier_activities.end());
    m_screen_queue.insert(m_screen_queue.begin(), earlier_screens.begin(), earlier_screens.end());
  }
  // Items that a full disk kept out of the spool get their rows now, while there is room;
  // the first that still does not fit ends the attempt.
  for (ActivityData& item : m_activity_queue) {
    if (item.spool_id != 0) continue;
    Spool::ActivityRow row = RowOf(item);
    std::vector<Spool::ScreenRow> dropped;
    item.spool_id = m_spool->AddActivityReplacingRunning(row, item.running_id, &dropped,
                                                         m_uploading_screen);
    forgetDroppedLocked(dropped);
    if (item.spool_id == 0) return;
    item.running_id = 0;
  }
}

void Backend::spoolRefused() {
  {
    boost::lock_guard<boost::mutex> guard(m_writer.lock);
    if (!m_writer.running) return;
    m_writer.behind = true;
    ++m_writer.refusals;
  }
  m_clock->NotifyAll(m_writer.cond);
}

bool Backend::retryRefusedWrites() {
  std::vector<ActivityData> activities;
  std::vector<ScreenData> screens;
  int64_t keep = 0;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    if (!m_spool) return true;
    for (const ActivityData& item : m_activity_queue) {
      if (item.spool_id == 0) activities.push_back(item);
    }
    for (const ScreenData& item : m_screen_queue) {
      if (item.spool_id == 0) screens.push_back(item);
    }
    keep = m_uploading_screen;
  }
  if (activities.empty() && screens.empty()) return true;
  // The writes are made without the queue lock, so that a spool that waits for its disk or
  // for another program's lock holds up no producer, upload or sign-in meanwhile.
  std::vector<std::pair<uint64_t, int64_t>> written_activities, written_screens;
  std::vector<Spool::ScreenRow> dropped;
  bool all = true;
  for (const ActivityData& item : activities) {
    Spool::ActivityRow row = RowOf(item);
    const int64_t id = m_spool->AddActivityReplacingRunning(row, item.running_id, &dropped, keep);
    if (id == 0) {
      all = false;
      break;
    }
    written_activities.emplace_back(item.queue_key, id);
  }
  for (const ScreenData& item : screens) {
    if (!all) break;
    // A file that is gone can never be written; its upload drops it.
    if (!boost::filesystem::exists(m_spool->Folder() / item.filename)) continue;
    Spool::ScreenRow row = RowOf(item);
    const int64_t id = m_spool->AddScreen(row, &dropped, keep);
    if (id == 0) {
      all = false;
      break;
    }
    written_screens.emplace_back(item.queue_key, id);
  }
  std::vector<int64_t> stale_activities, stale_screens;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    auto place = [](auto& queue, const std::vector<std::pair<uint64_t, int64_t>>& written,
                    std::vector<int64_t>& stale) {
      for (const auto& entry : written) {
        const auto found = std::find_if(queue.begin(), queue.end(), [&](const auto& item) {
          return item.queue_key == entry.first;
        });
        if (found != queue.end() && found->spool_id == 0) {
          found->spool_id = entry.second;
          if constexpr (std::is_same_v<std::decay_t<decltype(queue)>, std::deque<ActivityData>>) {
            found->running_id = 0;
          }
        } else {
          stale.push_back(entry.second);  // settled while its row was written
        }
      }
    };
    place(m_activity_queue, written_activities, stale_activities);
    place(m_screen_queue, written_screens, stale_screens);
    forgetDroppedLocked(dropped);
  }
  for (const int64_t id : stale_activities) m_spool->RemoveActivity(id);
  for (const int64_t id : stale_screens) m_spool->RemoveScreen(id);
  if (!written_activities.empty() || !written_screens.empty()) {
    LOG_INFO("Upload spool takes writes again: " << written_activities.size()
                                                 << " activity records and " << written_screens.size()
                                                 << " screenshots that it refused are written");
  }
  return all;
}

void Backend::keepWhatWaitsInMemory() {
  if (!m_spool) return;
  std::vector<ActivityData> activities;
  std::vector<ScreenData> screens;
  const bool durable = m_spool->IsDurable();
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    for (const ActivityData& item : m_activity_queue) {
      if (!durable || item.spool_id == 0) activities.push_back(item);
    }
    for (const ScreenData& item : m_screen_queue) {
      if (!durable || item.spool_id == 0) screens.push_back(item);
    }
  }
  if (activities.empty() && screens.empty()) return;
  // One more try at the database, then the rest go beside it.
  if (durable && retryRefusedWrites()) return;
  std::vector<std::pair<Spool::ActivityRow, int64_t>> activity_rows;
  std::vector<Spool::ScreenRow> screen_rows;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    for (const ActivityData& item : m_activity_queue) {
      if (!durable || item.spool_id == 0) activity_rows.emplace_back(RowOf(item), item.running_id);
    }
    for (const ScreenData& item : m_screen_queue) {
      if (!durable || item.spool_id == 0) screen_rows.push_back(RowOf(item));
    }
  }
  if (activity_rows.empty() && screen_rows.empty()) return;
  std::string where, why;
  if (m_spool->KeepAside(activity_rows, screen_rows, where, why)) {
    LOG_ERROR("Upload spool: " << activity_rows.size() << " activity records and "
                               << screen_rows.size() << " screenshots could not be written to it; "
                               << "they are kept in " << where << " and go out after the next start");
  } else {
    LOG_ERROR("Upload spool: " << activity_rows.size() << " activity records and "
                               << screen_rows.size() << " screenshots could not be written to it,"
                               << " nor kept in " << where << " (" << why << "); they are lost");
  }
}

void Backend::openSpool() {
  const boost::filesystem::path& folder = m_platform->LocalStorage();
  if (folder.empty()) {
    LOG_ERROR("No application folder: queued uploads are kept in memory only");
    return;
  }
  m_spool.reset(new Spool(folder, static_cast<uint64_t>(m_installation.spool_cap_mb) * 1024 * 1024));
  const size_t orphans = m_spool->RemoveOrphanFiles();
  if (orphans > 0) LOG_INFO("Removed " << orphans << " screenshot files no upload waits for");

  std::deque<ActivityData> activities;
  for (const Spool::ActivityRow& row : m_spool->LoadActivities()) activities.push_back(ItemOf(row));
  std::deque<ScreenData> screens;
  for (const Spool::ScreenRow& row : m_spool->LoadScreens()) screens.push_back(ItemOf(row));
  LOG_INFO("Upload spool holds " << activities.size() << " activity records and "
                                 << screens.size() << " screenshots");
  boost::unique_lock<boost::mutex> guard(m_resource_lock);
  for (ActivityData& item : activities) item.queue_key = ++m_next_key;
  for (ScreenData& item : screens) item.queue_key = ++m_next_key;
  m_activity_queue.insert(m_activity_queue.begin(), activities.begin(), activities.end());
  m_screen_queue.insert(m_screen_queue.begin(), screens.begin(), screens.end());
  guard.unlock();
  resolveStoredServers();
}

void Backend::NotifyNetwork() { m_clock->NotifyAll(m_resource_cond); }

void Backend::FlushNetwork() {
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    m_send_now = true;
  }
  NotifyNetwork();
}

void Backend::SuspendNetwork() {
  LOG_DEBUG("Suspending network");
  boost::lock_guard<boost::mutex> guard(m_resource_lock);
  m_resource_paused = true;
  LOG_DEBUG("Network Suspended");
}

void Backend::ResumeNetwork() {
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    m_resource_paused = false;
    ++m_resume_generation;
  }
  NotifyNetwork();
}

}  // namespace Vantrell
