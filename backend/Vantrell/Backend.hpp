// The tracking core's process-wide object: the user's projects and the tracked one, the
// signed-in user, the client status, the tracking, capture and network threads, the delayed
// tasks and the two upload queues with their durable mirror, the spool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "backend/Deferred.hpp"
#include "backend/ImageHandling.hpp"
#include "backend/ThreadPool.hpp"
#include "backend/Vantrell/Activity.hpp"
#include "backend/Vantrell/Clock.hpp"
#include "backend/Vantrell/Installation.hpp"
#include "backend/Vantrell/Platform.hpp"
#include "backend/Vantrell/Project.hpp"
#include "backend/Vantrell/QueuedItems.hpp"
#include "backend/Vantrell/Spool.hpp"
#include "backend/Vantrell/SpoolTurn.hpp"
#include "backend/Vantrell/SpoolWriterQueue.hpp"
#include "backend/Vantrell/Types.hpp"
#include "backend/Vantrell/UserInfo.hpp"

namespace Vantrell {

class RetryPause;

class Backend {
 public:
  // One activity record, one screenshot file waiting for upload.
  typedef QueuedActivity ActivityData;
  typedef QueuedScreen ScreenData;

  typedef std::map<uint32_t, boost::posix_time::ptime> LastScreenShotMap;
  typedef boost::function<void()> PerformCallbackType;

  // Start-up and shutdown, on the main thread.
  static void Startup(std::shared_ptr<Platform> platform);
  static void Shutdown();
  // Throws Exception::NoBackendError while no back end exists.
  static Backend& Instance();

  void Login();
  // Failures of the authentication reach the caller unchanged.
  void Login(const std::string& username, const std::string& password);
  void Logout();

  bool isTracking();
  // A copy: the list may be replaced by a refresh on another thread at any time.
  Project TrackedProject();
  boost::posix_time::time_duration TrackedProjectDuration();
  std::string APIToken();
  bool LoggedIn();
  bool IsClientValid();

  void SetEndPoint(EndPoint ep);
  void SetEndPoint(const std::string& endpoint);

  // 0 means the project last tracked.
  void StartTracking(uint32_t project_id);
  void StopTracking();

  bool CheckClient();
  void RefreshProjects();
  void RefreshUserInfo();

  std::shared_ptr<Deferred> PerformCallback(const boost::posix_time::time_duration& delay,
                                            const PerformCallbackType& callback,
                                            const std::string& debug_name);
  std::shared_ptr<Deferred> PerformCallback(const PerformCallbackType& callback,
                                            const std::string& debug_name) {
    return PerformCallback(boost::posix_time::seconds(0), callback, debug_name);
  }

 private:
  friend struct BackendTestPeer;
  friend struct std::default_delete<Backend>;

  explicit Backend(std::shared_ptr<Platform> platform);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend();

  void InternalStartup();
  void InternalShutdown();

  // Slot arithmetic.
  boost::posix_time::ptime TimeSlotForTime(const boost::posix_time::ptime& now, int interval);
  void CalculateActivitySlot(const boost::posix_time::ptime& now, int interval,
                             boost::posix_time::ptime& start, boost::posix_time::ptime& next,
                             bool initial);
  void CalculateScreenSlot(const boost::posix_time::ptime& now, int interval,
                           boost::posix_time::ptime& slot, boost::posix_time::ptime& next);

  // Tracking. A run's records, its screenshots and the idle time kept after it carry
  // `stamp`, the sign-in the run started in, however late they are written. The thread is
  // the loop around the run's TrackingLedger, which TrackingRun serves.
  class TrackingRun;
  // A run's stop, told at most once by whoever lets the run go and over once the run has
  // handed over its last records or ended without them.
  struct RunStop;
  void trackingThreadProc(uint32_t project_id, SignInStamp stamp, std::shared_ptr<RunStop> stop,
                          std::shared_ptr<ClockTicket> ticket);
  // Counts the held run among the stopping runs, before the caller interrupts it. Needs
  // m_state_lock.
  void tellRunToStopLocked();
  // The run's last records are with the spool writer, or it ends without them.
  void runHandedOver(RunStop& stop);
  // `flush`: the request ends a run, and its screenshot's upload goes at once.
  void ScheduleScreenShot(uint32_t project_id, const boost::posix_time::ptime& slot,
                          const boost::posix_time::ptime& now, const SignInStamp& stamp,
                          bool flush = false);
  void HandleIdleResponse(uint32_t project_id, int interval,
                          const boost::posix_time::ptime& idle_start,
                          const boost::posix_time::ptime& idle_stop, const SignInStamp& stamp,
                          bool KeepIdle, bool StopTracking);
  // Lets the held run go (interrupted, detached); true when there was one. Needs m_state_lock.
  bool releaseRunLocked();
  // The tracking thread's own stop after idling; false when the run was already let go.
  bool stopOwnRun();
  // The spool writes of tracking runs and idle answers go through the spool writer, in the
  // order they were made, so that a slow disk never holds up a pass; while no writer runs
  // (no spool) they are made at once.
  //
  // Keeps the record a run is counting or holding back in the spool, under the sign-in it
  // carries, so that a crash loses little of it. Gives the record a running_id, the run's
  // name for its running row, which the writer maps to the row.
  void saveRunningRecord(ActivityData& record);
  // The record will not be queued (idle dropped its counts): its running record goes.
  void dropRunningRecord(ActivityData& record);
  // PostToNetwork through the writer, which then wakes the network thread; the running row
  // named by the record's running_id is replaced by the queued one.
  void queueRecord(const ActivityData& record);
  // Does the write on the calling thread; `ids` maps running_ids to running rows.
  void doSpoolWrite(SpoolWrite& write, std::map<int64_t, int64_t>& ids);
  // Hands the write to the writer, or makes it at once when no writer runs.
  void handToWriter(SpoolWrite::Kind kind, const ActivityData& record);
  void spoolWriterThreadProc(std::shared_ptr<ClockTicket> ticket);
  // Lets the writer finish what it was given, and ends it.
  void endSpoolWriter();
  // The spool refused to write a queued item (not for a full disk alone): the writer tries
  // the items that live only in memory again now and then, until the spool takes them.
  void spoolRefused();
  // Writes the queued items that live only in memory into the spool; false while it still
  // refuses one. Takes the spool's turn, and m_resource_lock only around the queues, never
  // during a write; writeRefused needs the turn.
  bool retryRefusedWrites();
  bool writeRefused();
  // At quit, after the network thread ended: what still lives only in memory is written into
  // the spool, or beside it for the next start, with an Error record.
  void keepWhatWaitsInMemory();
  Project trackedProjectLocked() const;

  // Capture.
  void captureThreadProc(std::shared_ptr<ClockTicket> ticket);
  void PushScreenShot(uint32_t project_id, const boost::posix_time::ptime& slot,
                      const boost::posix_time::ptime& now, const SignInStamp& stamp,
                      const ImageHandling::ImageData& image, int quality);
  // The screenshot file name of the moment and origin, with "-<counter>" before ".jpg" when
  // counter is above 0; counter is raised past the names queued screenshots have.
  std::string screenFileName(const boost::posix_time::ptime& now, int x, int y, int& counter);

  // Upload.
  enum class Attempt { Delivered, Kept, Retry, Interrupted };
  void networkThreadProc(std::shared_ptr<ClockTicket> ticket);
  // Returns only when the thread is to end.
  void networkLoop();
  // `signin` is the sign-in whose user details made the item's account the sending one.
  Attempt uploadActivity(const ActivityData& item, const std::string& signin);
  Attempt uploadScreen(const ScreenData& item, const std::string& signin);
  // Sends one item and maps every failure to what becomes of the item.
  Attempt attemptUpload(const std::function<void()>& send);
  // The pause after a failed attempt, and the spread of items queued while idle: `span` on the
  // steady clock, ended early by a sign-in or sign-out after `resume_generation` or by a flush;
  // false when the thread was interrupted meanwhile. Needs `lock` on m_resource_lock.
  bool retryPause(Clock::Lock& lock, const boost::posix_time::time_duration& pause,
                  uint64_t resume_generation);
  void removeScreenFile(const std::string& filename);
  // Opens the spool in the local storage folder, clears leftover screenshot files and puts
  // the waiting items back into the queues, before any capture runs.
  void openSpool();
  // Whether the item goes out under the current sign-in: it was recorded under it, or under
  // another sign-in of the account that the current one's user details named, on the same
  // server. Needs m_resource_lock.
  template <class Item>
  bool sendableLocked(const Item& item) const {
    if (m_send_signin.empty()) return false;
    // The sign-in key, a digest of server and token, alone keeps an item from every other
    // account; the user id carries items across sign-ins of one account, and names one only
    // on its own server: an item whose server is not known goes under its own key alone.
    return item.signin == m_send_signin ||
           (m_send_account != 0 && item.account == m_send_account && !item.server.empty() &&
            item.server == m_send_server);
  }
  // `server`, or when it is empty the server that sign-in `signin` was made on in this run.
  // Needs m_resource_lock.
  std::string knownServerLocked(const std::string& signin, const std::string& server) const;
  // Sign-in `signin` is made on `server`: what is recorded under it, and what an older
  // layout kept under its key without a server, is on that server. Needs m_resource_lock;
  // its rows follow through spoolUpdatesDue.
  void noteServerLocked(const std::string& signin, const std::string& server);
  // Items an older client kept without a server, whose key the stored token names on one of
  // the installation's servers, are on that server.
  void resolveStoredServers();
  // Whether a sendable item is queued that may go now: a screenshot waits while a record is
  // still with the spool writer. Needs m_resource_lock.
  bool hasSendableLocked() const;
  // No record is with the spool writer or with a run told to stop: screenshots may go, as
  // records go first.
  bool noRecordOnItsWayLocked() const;
  // The user details of sign-in `signin` arrived: its items recorded before them get the
  // account, and that account's items go out.
  void setAccount(const std::string& signin, uint32_t account);
  // Needs m_resource_lock; the rows follow through spoolUpdatesDue.
  void setAccountLocked(const std::string& signin, uint32_t account);
  // The sign-in that what is recorded now is recorded under.
  SignInStamp recordStamp();
  // `account`, or when it is 0 the user id that sign-in `signin`'s details have named since:
  // an item stamped before the details arrived and queued after them still gets it. Needs
  // m_resource_lock.
  uint32_t knownAccountLocked(const std::string& signin, uint32_t account) const;
  // setAccount for details fetched under sign-in `generation`; false (nothing changed) when
  // another sign-in or a sign-out came since.
  bool acceptUser(uint64_t generation, const std::string& signin, const UserInfo& user);
  bool isCurrentSignIn(uint64_t generation);
  // One fetch of the user details of sign-in `generation` with key `signin` (empty: the
  // key of the token the request carries), asked again after a failure.
  void refreshUserInfo(uint64_t generation, const std::string& signin,
                       std::shared_ptr<RetryPause> pause);
  // Removes from the screenshot queue what the spool dropped. Needs m_resource_lock.
  void forgetDroppedLocked(const std::vector<Spool::ScreenRow>& dropped);
  // Called when the spool met a full disk: true the first time in the run. Needs
  // m_resource_lock.
  bool diskFullNewsLocked();
  void tellDiskFull();
  // Tells the user, once per run, of queued items that wait for a sign-in that is not the
  // current one. `details_came`: the current sign-in's user details have arrived (with or
  // without a user id), so items of other accounts are known to wait too.
  void tellWaiting(bool details_came);
  // Takes the spool back to its file when a full disk has room again and writes the rows of
  // queued activity records that did not fit before. Needs the spool's turn.
  void spoolWaiting();
  // What a sign-in learnt of its rows (their account, their server) is handed to the spool
  // writer, so that the thread that learnt it never waits for the disk; made at once while
  // no writer runs. Called with no lock held.
  void spoolUpdatesDue();
  // Makes the spool updates handed over so far. Needs the spool's turn.
  void applySpoolUpdates();
  // The item's row, then its place in the queue: its row exists before it can be sent.
  template <class Item>
  void postItem(const Item& data, std::deque<Item>& queue);
  void PostToNetwork(const ActivityData& data);
  void PostToNetwork(const ScreenData& data);
  // A delivered item leaves the spool (its row, then a screenshot's file), then its queue.
  // Takes the spool's turn; called with no lock held.
  template <class Item>
  void settleDelivered(std::deque<Item>& queue, uint64_t key);
  void SuspendNetwork();
  void ResumeNetwork();
  void NotifyNetwork();
  // Wakes the network thread to send what is queued now, without the spread of idle uploads
  // and ending a retry pause: the end of a run, which the user waits for.
  void FlushNetwork();

  // Delayed tasks.
  void performCallbackThreadProc(std::shared_ptr<Deferred> deferred,
                                 boost::posix_time::time_duration delay,
                                 PerformCallbackType callback, const std::string& debug_name,
                                 std::shared_ptr<ClockTicket> ticket);
  void ScheduledCheckClient();
  // A task thread's last step: it leaves the pool and tells a waiting shutdown.
  void taskThreadEnds();
  // Interrupts the tasks and waits for them until `grace_end` on the steady clock, then aborts
  // the transfers of those still in a server call, and joins every task thread.
  void endDelayedTasks(const boost::posix_time::time_duration& grace_end);

  static std::unique_ptr<Backend> _instance;
  static std::mutex _instance_lock;

  // Every clock read and sleep of the back end goes through this clock.
  const std::shared_ptr<Clock> m_clock;

  boost::mutex m_rnd_lock;  // serialises draws of overlapping runs
  boost::random::mt19937 m_rnd;  // the screenshot moments; seeded by the platform

  // Guards the account and tracking state below, up to m_tracking_thread. Never held while
  // a notification is posted or a server call runs.
  mutable boost::mutex m_state_lock;
  ClientStatus m_client_status;
  boost::posix_time::ptime m_last_client_check;
  boost::posix_time::time_duration m_last_client_check_steady;  // its age is measured on this
  const std::shared_ptr<Platform> m_platform;
  ProjectMap m_projects;
  uint32_t m_active_project;
  boost::posix_time::ptime m_last_project_start;
  UserInfo m_user_info;
  boost::thread m_tracking_thread;
  std::shared_ptr<RunStop> m_tracking_stop;  // the held run's; null once it is let go
  // Tests only: run on a run's thread once it is told to stop, before it hands over its last
  // records, with no lock held; it may wait there.
  std::function<void()> m_run_stop_hook;

  ThreadPool m_deferred_threads;
  // Signalled when a task thread leaves the pool; shutdown waits on it.
  boost::mutex m_tasks_lock;
  boost::condition_variable m_tasks_cond;
  boost::thread m_capture_thread;
  boost::thread m_network_thread;

  boost::mutex m_capture_lock;
  boost::condition_variable m_capture_cond;
  Platform::ScreenCallback m_capture_callback;
  bool m_capture_flush;  // the request is the last of a run that ended: its upload goes at once
  LastScreenShotMap m_last_screen_shot;

  // Guards both queues, the paused flag and the network thread's end; held for memory only,
  // never during a spool call.
  boost::mutex m_resource_lock;
  boost::condition_variable m_resource_cond;
  bool m_resource_paused;
  uint64_t m_resume_generation;  // counts ResumeNetwork calls; ends a retry pause
  bool m_send_now;               // set by FlushNetwork until the network thread takes it
  std::deque<ActivityData> m_activity_queue;
  std::deque<ScreenData> m_screen_queue;
  // The queues' durable mirror; null for a back end made without start-up. Every call of it
  // is made in m_spool_turn, never under m_resource_lock, so that only those who wait their
  // turn wait for its disk.
  std::unique_ptr<Spool> m_spool;
  SpoolTurn m_spool_turn;
  // What sign-ins learnt of the rows, for the spool writer to write.
  struct SpoolUpdate {
    std::string signin;
    uint32_t account;    // 0: none
    std::string server;  // empty: none
  };
  std::vector<SpoolUpdate> m_spool_updates;
  // The sign-in new items are recorded under, kept through a sign-out; the user ids that
  // accepted user details named for sign-in keys in this run; and the current sign-in,
  // whose items are sent, with the account its user details named, whose items of earlier
  // sign-ins are sent with it (empty and 0 while signed out: nothing goes out; 0 while the
  // account is not known).
  std::string m_record_signin;
  std::map<std::string, uint32_t> m_signin_accounts;
  uint32_t m_send_account;
  std::string m_send_signin;
  // The server of each sign-in key made in this run, and the current sign-in's.
  std::map<std::string, std::string> m_signin_servers;
  std::string m_send_server;
  // Counts sign-ins and sign-outs; user details fetched under an earlier count are stale.
  std::atomic<uint64_t> m_signin_generation;
  int64_t m_uploading_screen;  // spool id of the screenshot in flight, kept from the cap
  // The wait in seconds that the last failed reply asked for, -1 for none; network thread only.
  int64_t m_retry_after_seconds;
  bool m_disk_full_told;  // the user has heard of a full disk in this run
  bool m_waiting_told;    // the user has heard of items waiting for another sign-in
  uint64_t m_next_key;
  bool m_network_ended;
  boost::condition_variable m_network_end_cond;

  // The spool writer: the writes handed to it and its thread.
  SpoolWriterQueue m_writer;
  // Runs told to stop that have not yet handed over their last records: screenshots wait
  // for them, as for records still with the writer. Raised before the run is interrupted,
  // lowered under the queue lock.
  std::atomic<int> m_stopping_runs{0};

  // Runs that have started and not yet ended, held or let go; shutdown waits for them.
  boost::mutex m_runs_lock;
  boost::condition_variable m_runs_cond;
  int m_running_runs;

  // The installation's settings, read at start-up; empty when they could not be read.
  Installation m_installation;
};

}  // namespace Vantrell
