// Test access to the back end's private parts: a back end made without start-up, its slot
// arithmetic, its queues and the threads started one by one.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Server.hpp"

namespace Vantrell {

struct BackendTestPeer {
  using ptime = boost::posix_time::ptime;

  static std::unique_ptr<Backend> Create(std::shared_ptr<Platform> platform) {
    return std::unique_ptr<Backend>(new Backend(std::move(platform)));
  }

  static ptime TimeSlotForTime(Backend& b, const ptime& now, int interval) {
    return b.TimeSlotForTime(now, interval);
  }
  static void CalculateActivitySlot(Backend& b, const ptime& now, int interval, ptime& start,
                                    ptime& next, bool initial) {
    b.CalculateActivitySlot(now, interval, start, next, initial);
  }
  static void CalculateScreenSlot(Backend& b, const ptime& now, int interval, ptime& slot,
                                  ptime& next) {
    b.CalculateScreenSlot(now, interval, slot, next);
  }

  static void SetProjects(Backend& b, const ProjectMap& projects) {
    boost::lock_guard<boost::mutex> guard(b.m_state_lock);
    b.m_projects = projects;
  }
  static uint32_t ActiveProject(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_state_lock);
    return b.m_active_project;
  }
  static void SetActiveProject(Backend& b, uint32_t id) {
    boost::lock_guard<boost::mutex> guard(b.m_state_lock);
    b.m_active_project = id;
  }
  static UserInfo User(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_state_lock);
    return b.m_user_info;
  }
  static ProjectMap Projects(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_state_lock);
    return b.m_projects;
  }
  static ClientStatus Status(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_state_lock);
    return b.m_client_status;
  }
  static ptime LastClientCheck(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_state_lock);
    return b.m_last_client_check;
  }

  static std::vector<Backend::ActivityData> ActivityQueue(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_resource_lock);
    return {b.m_activity_queue.begin(), b.m_activity_queue.end()};
  }
  static std::vector<Backend::ScreenData> ScreenQueue(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_resource_lock);
    return {b.m_screen_queue.begin(), b.m_screen_queue.end()};
  }
  static bool Paused(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_resource_lock);
    return b.m_resource_paused;
  }
  // As when the user details of the server client's current sign-in arrive: items recorded
  // under it, and from now on, go out under this account.
  static void SetAccount(Backend& b, uint32_t account) {
    const std::string signin = Server::Instance().SignInKey();
    {
      boost::lock_guard<boost::mutex> guard(b.m_resource_lock);
      b.m_record_signin = signin;
      b.m_send_server = Server::Instance().EndPoint();
      b.noteServerLocked(signin, b.m_send_server);
    }
    b.setAccount(signin, account);
  }
  // An item without a sign-in is recorded now, under the sign-in of the moment.
  template <class Item>
  static void Post(Backend& b, const Item& data) {
    Item item = data;
    if (item.signin.empty()) {
      const SignInStamp stamp = b.recordStamp();
      item.signin = stamp.signin;
      item.account = stamp.account;
    }
    b.PostToNetwork(item);
  }
  static void Notify(Backend& b) { b.NotifyNetwork(); }
  static void Resume(Backend& b) { b.ResumeNetwork(); }
  static void Suspend(Backend& b) { b.SuspendNetwork(); }

  // The installation's "upload_spread_s" for a back end made without start-up; before its
  // network thread starts.
  static void SetUploadSpread(Backend& b, uint32_t seconds) {
    b.m_installation.upload_spread_s = seconds;
  }

  static void StartCaptureThread(Backend& b) {
    b.m_capture_thread =
        boost::thread(&Backend::captureThreadProc, &b, b.m_clock->NewThreadTicket());
  }
  static void StartNetworkThread(Backend& b) {
    b.m_network_thread =
        boost::thread(&Backend::networkThreadProc, &b, b.m_clock->NewThreadTicket());
  }
  static bool CaptureRequestPending(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_capture_lock);
    return static_cast<bool>(b.m_capture_callback);
  }
  static Backend::LastScreenShotMap LastScreenShots(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_capture_lock);
    return b.m_last_screen_shot;
  }
  static void ScheduleScreenShot(Backend& b, uint32_t project_id, const ptime& slot,
                                 const ptime& now) {
    b.ScheduleScreenShot(project_id, slot, now, b.recordStamp());
  }
  static void HandleIdleResponse(Backend& b, uint32_t project_id, int interval,
                                 const ptime& idle_start, const ptime& idle_stop, bool keep,
                                 bool stop) {
    b.HandleIdleResponse(project_id, interval, idle_start, idle_stop, b.recordStamp(), keep, stop);
  }
  // Runs on the spool writer's thread before each of its writes; it may wait there.
  static void SetWriterHook(Backend& b, std::function<void(SpoolWrite::Kind)> hook) {
    boost::lock_guard<boost::mutex> guard(b.m_writer.lock);
    b.m_writer.before_write = std::move(hook);
  }
  // Runs on a run's thread once it is told to stop, before its last records; it may wait there.
  static void SetRunStopHook(Backend& b, std::function<void()> hook) {
    boost::lock_guard<boost::mutex> guard(b.m_state_lock);
    b.m_run_stop_hook = std::move(hook);
  }
  static Spool* SpoolOf(Backend& b) { return b.m_spool.get(); }
  static const boost::condition_variable* NetworkCond(Backend& b) { return &b.m_resource_cond; }
  static void WakeCapture(Backend& b) { b.m_clock->NotifyAll(b.m_capture_cond); }
  static void ScheduledCheckClient(Backend& b) { b.ScheduledCheckClient(); }
  static size_t PoolSize(Backend& b) { return b.m_deferred_threads.size(); }
  static int RunningRuns(Backend& b) {
    boost::lock_guard<boost::mutex> guard(b.m_runs_lock);
    return b.m_running_runs;
  }
};

}  // namespace Vantrell
