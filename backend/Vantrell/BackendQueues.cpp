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

// Writes the item's row; 0 when the spool refused it.
int64_t AddRow(Spool& spool, Backend::ActivityData& item, std::vector<Spool::ScreenRow>& dropped,
               int64_t keep) {
  Spool::ActivityRow row = RowOf(item);
  return spool.AddActivityReplacingRunning(row, item.running_id, &dropped, keep);
}

int64_t AddRow(Spool& spool, Backend::ScreenData& item, std::vector<Spool::ScreenRow>& dropped,
               int64_t keep) {
  Spool::ScreenRow row = RowOf(item);
  return spool.AddScreen(row, &dropped, keep);
}

// Gives the queued items named by their queue keys the rows written for them; a row whose
// item left the queue meanwhile goes to `stale`.
template <class Item>
void PlaceRows(std::deque<Item>& queue, const std::vector<std::pair<uint64_t, int64_t>>& written,
               std::vector<int64_t>& stale) {
  for (const auto& entry : written) {
    const auto found = std::find_if(queue.begin(), queue.end(), [&](const Item& item) {
      return item.queue_key == entry.first;
    });
    if (found == queue.end() || found->spool_id != 0) {
      stale.push_back(entry.second);
      continue;
    }
    found->spool_id = entry.second;
    // The running row it replaced went in the same transaction.
    if constexpr (std::is_same_v<Item, Backend::ActivityData>) found->running_id = 0;
  }
}

}  // namespace

template <class Item>
void Backend::postItem(const Item& data, std::deque<Item>& queue) {
  bool tell = false, refused = false;
  {
    const SpoolTurnGuard turn(m_spool_turn);
    spoolWaiting();
    Item item = data;
    int64_t keep = 0;
    {
      boost::lock_guard<boost::mutex> guard(m_resource_lock);
      item.account = knownAccountLocked(item.signin, item.account);
      item.server = knownServerLocked(item.signin, item.server);
      item.queue_key = ++m_next_key;
      keep = m_uploading_screen;
    }
    std::vector<Spool::ScreenRow> dropped;
    bool full = false;
    if (m_spool) {
      item.spool_id = AddRow(*m_spool, item, dropped, keep);
      full = m_spool->DiskFull();
    }
    refused = m_spool && item.spool_id == 0;
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    // The spool has removed the rows and files of the screenshots that gave way.
    forgetDroppedLocked(dropped);
    // User details or a server that came while the row was written: the item takes them
    // now, its row with the spool updates they handed over.
    item.account = knownAccountLocked(item.signin, item.account);
    item.server = knownServerLocked(item.signin, item.server);
    // A record the spool refused keeps its running row's id, so that the row it is written
    // in later takes that row's place.
    if constexpr (std::is_same_v<Item, ActivityData>) {
      if (item.spool_id != 0) item.running_id = 0;
    }
    queue.push_back(item);
    tell = full && diskFullNewsLocked();
  }
  if (tell) tellDiskFull();
  if (refused) spoolRefused();
}

void Backend::PostToNetwork(const ActivityData& data) { postItem(data, m_activity_queue); }

void Backend::PostToNetwork(const ScreenData& data) { postItem(data, m_screen_queue); }

template <class Item>
void Backend::settleDelivered(std::deque<Item>& queue, uint64_t key) {
  const SpoolTurnGuard turn(m_spool_turn);
  auto find = [&queue, key] {
    return std::find_if(queue.begin(), queue.end(),
                        [key](const Item& item) { return item.queue_key == key; });
  };
  Item delivered;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    const auto found = find();
    if (found == queue.end()) return;
    delivered = *found;
  }
  // In the turn nobody else gives the item a row or takes it out meanwhile; a screenshot's
  // row goes before its file.
  if constexpr (std::is_same_v<Item, ScreenData>) {
    if (m_spool && delivered.spool_id != 0) m_spool->RemoveScreen(delivered.spool_id);
    removeScreenFile(delivered.filename);
  } else {
    if (m_spool && delivered.spool_id != 0) m_spool->RemoveActivity(delivered.spool_id);
  }
  boost::lock_guard<boost::mutex> guard(m_resource_lock);
  const auto found = find();
  if (found != queue.end()) queue.erase(found);
}

template void Backend::settleDelivered(std::deque<ActivityData>&, uint64_t);
template void Backend::settleDelivered(std::deque<ScreenData>&, uint64_t);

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
  if (m_disk_full_told) return false;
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

void Backend::spoolWaiting() {
  if (!m_spool) return;
  if (m_spool->WaitingForSpace()) {
    std::vector<std::pair<int64_t, int64_t>> activities, screens;
    if (!m_spool->ReturnToFile(activities, screens)) return;
    const std::vector<Spool::ActivityRow> stored_activities = m_spool->LoadActivities();
    const std::vector<Spool::ScreenRow> stored_screens = m_spool->LoadScreens();
    // The queued items now have rows of the file; rows the file held before it could not be
    // opened join the queues ahead of them, as the older ones. In the turn no row is added
    // or removed meanwhile, so the ids read above still hold.
    std::map<int64_t, int64_t> new_activity(activities.begin(), activities.end());
    std::map<int64_t, int64_t> new_screen(screens.begin(), screens.end());
    std::set<int64_t> moved_activity, moved_screen;
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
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
    for (const Spool::ActivityRow& row : stored_activities) {
      if (moved_activity.count(row.id)) continue;
      earlier_activities.push_back(ItemOf(row));
      earlier_activities.back().queue_key = ++m_next_key;
    }
    std::deque<ScreenData> earlier_screens;
    for (const Spool::ScreenRow& row : stored_screens) {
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
  std::vector<ActivityData> waiting;
  int64_t keep = 0;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    for (const ActivityData& item : m_activity_queue) {
      if (item.spool_id == 0) waiting.push_back(item);
    }
    keep = m_uploading_screen;
  }
  if (waiting.empty()) return;
  std::vector<std::pair<uint64_t, int64_t>> written;
  std::vector<Spool::ScreenRow> dropped;
  for (ActivityData& item : waiting) {
    const int64_t id = AddRow(*m_spool, item, dropped, keep);
    if (id == 0) break;
    written.emplace_back(item.queue_key, id);
  }
  std::vector<int64_t> stale;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    PlaceRows(m_activity_queue, written, stale);
    forgetDroppedLocked(dropped);
  }
  for (const int64_t id : stale) m_spool->RemoveActivity(id);
}

void Backend::applySpoolUpdates() {
  if (!m_spool) return;
  for (;;) {
    std::vector<SpoolUpdate> updates;
    {
      boost::lock_guard<boost::mutex> guard(m_resource_lock);
      updates.swap(m_spool_updates);
    }
    if (updates.empty()) return;
    for (const SpoolUpdate& update : updates) {
      if (update.account != 0) m_spool->ResolveSignIn(update.signin, update.account);
      if (!update.server.empty()) m_spool->ResolveServer(update.signin, update.server);
    }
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
  const SpoolTurnGuard turn(m_spool_turn);
  return writeRefused();
}

bool Backend::writeRefused() {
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
  // for another program's lock holds up no producer, upload or sign-in meanwhile; only those
  // who wait their turn at the spool wait for it.
  std::vector<std::pair<uint64_t, int64_t>> written_activities, written_screens;
  std::vector<Spool::ScreenRow> dropped;
  bool all = true;
  for (ActivityData& item : activities) {
    const int64_t id = AddRow(*m_spool, item, dropped, keep);
    if (id == 0) {
      all = false;
      break;
    }
    written_activities.emplace_back(item.queue_key, id);
  }
  for (ScreenData& item : screens) {
    if (!all) break;
    // A file that is gone can never be written; its upload drops it.
    if (!boost::filesystem::exists(m_spool->Folder() / item.filename)) continue;
    const int64_t id = AddRow(*m_spool, item, dropped, keep);
    if (id == 0) {
      all = false;
      break;
    }
    written_screens.emplace_back(item.queue_key, id);
  }
  std::vector<int64_t> stale_activities, stale_screens;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    PlaceRows(m_activity_queue, written_activities, stale_activities);
    PlaceRows(m_screen_queue, written_screens, stale_screens);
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
  const SpoolTurnGuard turn(m_spool_turn);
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
  if (durable && writeRefused()) return;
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
