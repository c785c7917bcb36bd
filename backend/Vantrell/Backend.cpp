// The back end's life: construction, the singleton, start-up and shutdown.
#include "backend/Vantrell/Backend.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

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
      m_spool_turn(*m_clock),
      m_send_account(0),
      m_signin_generation(0),
      m_uploading_screen(0),
      m_retry_after_seconds(-1),
      m_disk_full_told(false),
      m_waiting_told(false),
      m_next_key(0),
      m_network_ended(false),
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

  // Without usable installation settings there is no server to ask: the user is told so
  // (not that the client is outdated), and the user interface ends the program.
  const InstallationReport installation = ReadInstallation(InstallationPath(), m_installation);
  for (const std::string& replaced : installation.replaced) LOG_ERROR(replaced);
  if (!installation.Usable()) {
    LOG_ERROR(installation.FaultLine());
    m_platform->GUIInstallationUnusable(installation.path, installation.fault);
    return;
  }
  SetEndPoint(PRODUCTION);
  Server::Instance().SetClientToken(m_installation.client_token, m_installation.client_secret);

  openSpool();
  if (m_spool) {
    m_writer.thread =
        boost::thread(&Backend::spoolWriterThreadProc, this, m_clock->NewThreadTicket());
    boost::lock_guard<boost::mutex> guard(m_writer.lock);
    m_writer.running = true;
  }
  m_platform->BackendStartup();
  m_capture_thread =
      boost::thread(&Backend::captureThreadProc, this, m_clock->NewThreadTicket());
  m_network_thread =
      boost::thread(&Backend::networkThreadProc, this, m_clock->NewThreadTicket());

  LOG_DEBUG("Load configuration");
  const boost::property_tree::ptree config = Configuration::Get();

  {
    // These two hold up the event loop, and with it the icon's menu and the stop signals.
    NetworkAccess::ForegroundRequests waited;
    if (!CheckClient()) return;

    const std::string api_token = config.get<std::string>("account.api_token", "");
    if (api_token.empty() || !Server::Instance().ValidateToken(api_token)) {
      m_platform->GUINeedsAuthentication(nullptr);
      return;
    }
    Server::Instance().SetAPIToken(api_token);
  }
  Login();
}

void Backend::InternalShutdown() {
  LOG_DEBUG("Interrupt tracking thread");
  boost::thread run;
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    tellRunToStopLocked();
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
  // Nothing sends any more: what the spool refused is written now, or kept beside it.
  keepWhatWaitsInMemory();

  endDelayedTasks(grace_end);
  m_platform->BackendShutdown();
  LOG_INFO("Backend Shutdown");
}

}  // namespace Vantrell
