// The back end's life: construction, the singleton, start-up and shutdown, the small state
// accessors and the switches of the network thread.
#include "backend/Vantrell/Backend.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Configuration.hpp"
#include "backend/Vantrell/Server.hpp"

namespace Vantrell {

namespace {

// How long shutdown lets an upload or a delayed task's server call in flight run on after
// asking the threads to stop, and how often it aborts again when a new transfer starts in the
// meantime.
const boost::posix_time::time_duration kUploadGrace = boost::posix_time::seconds(10);
const boost::posix_time::time_duration kAbortRepeat = boost::posix_time::seconds(1);

bool IsValidStatus(ClientStatus status) { return status <= ClientOutdated; }

}  // namespace

std::unique_ptr<Backend> Backend::_instance;
std::mutex Backend::_instance_lock;

Backend::Backend(std::shared_ptr<Platform> platform)
    : m_clock(Clock::Get()),
      m_rnd(),
      m_client_status(ClientUnknown),
      m_last_client_check(boost::posix_time::not_a_date_time),
      m_platform(std::move(platform)),
      m_active_project(0),
      m_last_project_start(boost::posix_time::not_a_date_time),
      m_user_info(NoUser),
      m_capture_flush(false),
      m_resource_paused(true),
      m_resume_generation(0),
      m_send_now(false),
      m_record_account(0),
      m_send_account(0),
      m_signin_generation(0),
      m_uploading_screen(0),
      m_retry_after_seconds(-1),
      m_disk_full_told(false),
      m_waiting_told(false),
      m_next_key(0),
      m_network_ended(false),
      m_writer_running(false),
      m_writer_end(false),
      m_next_running_id(0),
      m_running_runs(0) {
  m_platform->SeedMoments(m_rnd);
}

Backend::~Backend() {
  try {
    InternalShutdown();
  } catch (const std::exception& e) {
    LOG_ERROR_EX(e, "Backend shutdown failed: " << Exception::TypeName(e) << " what: " << e.what());
  }
}

void Backend::Startup(std::shared_ptr<Platform> platform) {
  NetworkAccess::Initialize();
  std::unique_ptr<Backend> backend(new Backend(std::move(platform)));
  Backend* const started = backend.get();
  std::unique_ptr<Backend> previous;
  {
    std::lock_guard<std::mutex> guard(_instance_lock);
    previous = std::move(_instance);
    _instance = std::move(backend);
  }
  previous.reset();
  started->InternalStartup();
}

void Backend::Shutdown() {
  std::unique_ptr<Backend> backend;
  {
    std::lock_guard<std::mutex> guard(_instance_lock);
    backend = std::move(_instance);
  }
  backend.reset();
  NetworkAccess::Deinitialize();
}

Backend& Backend::Instance() {
  std::lock_guard<std::mutex> guard(_instance_lock);
  if (!_instance) VANTRELL_THROW(Exception::NoBackendError());
  return *_instance;
}

void Backend::InternalStartup() {
  Log::SetupThread("main");
  LOG_INFO("Backend Startup");

  // Without readable installation settings every base URL stays empty, so no request is
  // sent and the version check takes the path of an unreachable server.
  std::string problem;
  if (!LoadInstallation(m_installation, problem)) {
    LOG_ERROR(problem);
  }
  SetEndPoint(PRODUCTION);
  Server::Instance().SetClientToken(m_installation.client_token, m_installation.client_secret);

  openSpool();
  if (m_spool) {
    m_writer_thread =
        boost::thread(&Backend::spoolWriterThreadProc, this, m_clock->NewThreadTicket());
    boost::lock_guard<boost::mutex> guard(m_writes_lock);
    m_writer_running = true;
  }
  m_platform->BackendStartup();
  m_capture_thread =
      boost::thread(&Backend::captureThreadProc, this, m_clock->NewThreadTicket());
  m_network_thread =
      boost::thread(&Backend::networkThreadProc, this, m_clock->NewThreadTicket());

  LOG_DEBUG("Load configuration");
  const boost::property_tree::ptree config = Configuration::Get();

  if (!CheckClient()) return;

  const std::string api_token = config.get<std::string>("account.api_token", "");
  if (api_token.empty() || !Server::Instance().ValidateToken(api_token)) {
    m_platform->GUINeedsAuthentication(nullptr);
    return;
  }
  Server::Instance().SetAPIToken(api_token);
  Login();
}

void Backend::InternalShutdown() {
  LOG_DEBUG("Interrupt tracking thread");
  boost::thread run;
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    run = std::move(m_tracking_thread);
  }
  if (run.joinable()) {
    m_clock->Interrupt(run);
    run.join();
  }
  {
    // Runs that StopTracking let go shortly before still queue their last records.
    boost::unique_lock<boost::mutex> lock(m_runs_lock);
    while (m_running_runs > 0) m_runs_cond.wait(lock);
  }
  // Their last records reach the queues before the network thread is asked to end.
  endSpoolWriter();

  if (m_capture_thread.joinable()) {
    m_clock->Interrupt(m_capture_thread);
    m_capture_thread.join();
  }

  // One grace period for the upload and the delayed tasks' server calls together.
  const boost::posix_time::time_duration grace_end = m_clock->Steady() + kUploadGrace;
  if (m_network_thread.joinable()) {
    m_clock->Interrupt(m_network_thread);
    Clock::Lock lock(m_resource_lock);
    boost::posix_time::time_duration wait = grace_end - m_clock->Steady();
    while (!m_network_ended) {
      if (!m_clock->WaitFor(lock, m_network_end_cond, wait) && !m_network_ended) {
        LOG_INFO("Upload still in flight at shutdown, aborting it");
        NetworkAccess::AbortAllTransfers();
        wait = kAbortRepeat;
      }
    }
    lock.unlock();
    m_network_thread.join();
  }

  endDelayedTasks(grace_end);
  m_platform->BackendShutdown();
  LOG_INFO("Backend Shutdown");
}

bool Backend::isTracking() {
  boost::lock_guard<boost::mutex> guard(m_state_lock);
  return m_tracking_thread.joinable();
}

Project Backend::trackedProjectLocked() const {
  const auto found = m_projects.find(m_active_project);
  return found == m_projects.end() ? NoProject : found->second;
}

Project Backend::TrackedProject() {
  boost::lock_guard<boost::mutex> guard(m_state_lock);
  return trackedProjectLocked();
}

boost::posix_time::time_duration Backend::TrackedProjectDuration() {
  const boost::posix_time::ptime now = m_clock->NowSeconds();
  boost::lock_guard<boost::mutex> guard(m_state_lock);
  if (!m_tracking_thread.joinable() || m_last_project_start.is_not_a_date_time()) {
    return boost::posix_time::seconds(0);
  }
  return now - m_last_project_start;
}

std::string Backend::APIToken() { return Server::Instance().APIToken(); }

bool Backend::LoggedIn() { return Server::Instance().LoggedIn(); }

bool Backend::IsClientValid() {
  boost::lock_guard<boost::mutex> guard(m_state_lock);
  return IsValidStatus(m_client_status);
}

void Backend::SetEndPoint(EndPoint ep) {
  switch (ep) {
    case PRODUCTION:
      Server::Instance().SetEndPoint(m_installation.production);
      break;
    case LOCALHOST:
      Server::Instance().SetEndPoint(m_installation.localhost);
      break;
    case LOCALPOW:
      Server::Instance().SetEndPoint(m_installation.localpow);
      break;
    case STAGING:
      Server::Instance().SetEndPoint(m_installation.staging);
      break;
  }
}

void Backend::SetEndPoint(const std::string& endpoint) { Server::Instance().SetEndPoint(endpoint); }

bool Backend::releaseRunLocked() {
  if (!m_tracking_thread.joinable()) return false;
  m_clock->Interrupt(m_tracking_thread);
  m_tracking_thread.detach();
  return true;
}

void Backend::StopTracking() {
  bool stopped = false;
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    stopped = releaseRunLocked();
  }
  if (stopped) m_platform->GUITrackingStateUpdated(false);
}

bool Backend::stopOwnRun() {
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    if (!m_tracking_thread.joinable() ||
        m_tracking_thread.get_id() != boost::this_thread::get_id()) {
      return false;
    }
    m_tracking_thread.detach();
  }
  m_platform->GUITrackingStateUpdated(false);
  return true;
}

namespace {

Spool::ActivityRow RowOf(const Backend::ActivityData& item) {
  Spool::ActivityRow row;
  row.project_id = item.project_id;
  row.start = item.start;
  row.reading = item.reading;
  row.account = item.account;
  row.signin = item.signin;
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
  return row;
}

Backend::ActivityData ItemOf(const Spool::ActivityRow& row) {
  Backend::ActivityData item;
  item.project_id = row.project_id;
  item.start = row.start;
  item.reading = row.reading;
  item.account = row.account;
  item.signin = row.signin;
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
  item.spool_id = row.id;
  return item;
}

}  // namespace

void Backend::PostToNetwork(const ActivityData& data) {
  bool tell = false;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    spoolWaitingLocked();
    ActivityData item = data;
    item.account = m_record_account;
    item.signin = m_record_signin;
    item.queue_key = ++m_next_key;
    if (m_spool) {
      Spool::ActivityRow row = RowOf(item);
      std::vector<Spool::ScreenRow> dropped;
      item.spool_id =
          m_spool->AddActivityReplacingRunning(row, item.running_id, &dropped, m_uploading_screen);
      forgetDroppedLocked(dropped);
      tell = diskFullNewsLocked();
    }
    item.running_id = 0;
    m_activity_queue.push_back(item);
  }
  if (tell) tellDiskFull();
}

void Backend::PostToNetwork(const ScreenData& data) {
  bool tell = false;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    spoolWaitingLocked();
    ScreenData item = data;
    item.account = m_record_account;
    item.signin = m_record_signin;
    item.queue_key = ++m_next_key;
    if (m_spool) {
      Spool::ScreenRow row = RowOf(item);
      std::vector<Spool::ScreenRow> dropped;
      item.spool_id = m_spool->AddScreen(row, &dropped, m_uploading_screen);
      // The spool has removed the rows and files of the screenshots beyond its cap.
      forgetDroppedLocked(dropped);
      tell = diskFullNewsLocked();
    }
    m_screen_queue.push_back(item);
  }
  if (tell) tellDiskFull();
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
    item.spool_id = m_spool->AddActivity(row, &dropped, m_uploading_screen);
    forgetDroppedLocked(dropped);
    if (item.spool_id == 0) return;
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
  boost::lock_guard<boost::mutex> guard(m_resource_lock);
  for (ActivityData& item : activities) item.queue_key = ++m_next_key;
  for (ScreenData& item : screens) item.queue_key = ++m_next_key;
  m_activity_queue.insert(m_activity_queue.begin(), activities.begin(), activities.end());
  m_screen_queue.insert(m_screen_queue.begin(), screens.begin(), screens.end());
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
