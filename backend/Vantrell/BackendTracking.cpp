// Tracking runs: the slot arithmetic, the thread that reads the clocks and the input once a
// second for the run's ledger and does what it decides, the screenshot requests and the answer
// to the idle prompt.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Utility.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Configuration.hpp"
#include "backend/Vantrell/TrackingLedger.hpp"

namespace Vantrell {

using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

namespace {

// The minute of the hour at which the slot of minute `m` starts.
int AlignMinutes(int m, int interval) {
  return static_cast<int>(std::floor(static_cast<float>(m) / static_cast<float>(interval)) *
                          static_cast<float>(interval));
}

// Seconds as an unsigned 16-bit counter: never negative and never wrapped.
unsigned short ToCounter(const time_duration& span) {
  const int64_t secs = span.total_seconds();
  if (secs <= 0) return 0;
  if (secs > std::numeric_limits<unsigned short>::max()) {
    return std::numeric_limits<unsigned short>::max();
  }
  return static_cast<unsigned short>(secs);
}

// Decrements the count of running runs as the very last thing a run does.
class RunCount {
 public:
  RunCount(boost::mutex& lock, boost::condition_variable& cond, int& count)
      : m_lock(lock), m_cond(cond), m_count(count) {}
  ~RunCount() {
    boost::lock_guard<boost::mutex> guard(m_lock);
    --m_count;
    m_cond.notify_all();
  }

 private:
  boost::mutex& m_lock;
  boost::condition_variable& m_cond;
  int& m_count;
};

// An integer setting; a missing key or a value that is not a decimal integer throws.
int ReadInteger(const boost::property_tree::ptree& config, const std::string& key) {
  const std::string text = config.get<std::string>(key);
  const char* const begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || *end != '\0' || errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    throw boost::property_tree::ptree_bad_data("conversion of data to type \"int\" failed", text);
  }
  return static_cast<int>(value);
}

}  // namespace

ptime Backend::TimeSlotForTime(const ptime& now, int interval) {
  return TrackingLedger::SlotStart(now, interval);
}

void Backend::CalculateActivitySlot(const ptime& now, int interval, ptime& start, ptime& next,
                                    bool initial) {
  LOG_DEBUG("Calculating Activity Start based on " << now);
  const ptime slot = TimeSlotForTime(now, interval);
  next = slot + minutes(interval);
  start = initial ? now : slot;
}

void Backend::CalculateScreenSlot(const ptime& now, int interval, ptime& slot, ptime& next) {
  LOG_DEBUG("Calculating Screenshot Slot based on " << now);
  slot = TimeSlotForTime(now, interval);
  const int m = static_cast<int>(now.time_of_day().minutes());
  const int remainingMinutes = interval + AlignMinutes(m, interval) - m;
  if (remainingMinutes <= 2) {
    next = slot + minutes(interval - 1);
    LOG_DEBUG("No Time remaining, fixed time");
    return;
  }
  const float lower = 0.75f;
  const float upper = static_cast<float>(remainingMinutes) - 0.75f;
  float f = 0;
  {
    boost::lock_guard<boost::mutex> guard(m_rnd_lock);
    do {
      const uint32_t u = m_rnd();
      const float r = static_cast<float>(static_cast<double>(u) / 4294967296.0);
      f = lower + r * (upper - lower);
    } while (!(f < upper));
  }
  LOG_DEBUG("Random Fuzz: " << static_cast<double>(f));
  next = now + seconds(static_cast<long>(std::trunc(static_cast<double>(f) * 60.0)));
}

void Backend::StartTracking(uint32_t project_id) {
  uint32_t active = 0;
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    active = m_active_project;
  }
  if (project_id == 0) {
    project_id = active;
  } else if (project_id != active) {
    StopTracking();
  }

  // Taken before the run exists: whatever sign-in follows, the run's records are this one's.
  const SignInStamp stamp = recordStamp();
  const auto stop = std::make_shared<RunStop>();
  Project project;
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    if (m_tracking_thread.joinable()) return;
    const auto found = m_projects.find(project_id);
    if (found == m_projects.end()) return;
    project = found->second;
    LOG_INFO("Start tracking project: " << Utility::CutText(project.name));
    m_active_project = project_id;
    {
      boost::lock_guard<boost::mutex> runs(m_runs_lock);
      ++m_running_runs;
    }
    try {
      m_tracking_thread = boost::thread(&Backend::trackingThreadProc, this, project_id, stamp,
                                        stop, m_clock->NewThreadTicket());
      m_tracking_stop = stop;
    } catch (...) {
      boost::lock_guard<boost::mutex> runs(m_runs_lock);
      --m_running_runs;
      m_runs_cond.notify_all();
      throw;
    }
  }
  m_platform->GUIProjectUpdated(project);
  m_platform->GUITrackingStateUpdated(true);
}

// Whoever lets a run go tells it before the interruption can reach it, so that no
// screenshot slips out between the stop and the run's last records; the run's thread ends
// the stop once those are handed over, or when it ends without them.
struct Backend::RunStop {
  bool told = false;  // guarded by m_state_lock
  bool over = false;  // guarded by m_state_lock
};

void Backend::tellRunToStopLocked() {
  if (!m_tracking_stop) return;
  if (!m_tracking_stop->over) {
    m_tracking_stop->told = true;
    ++m_stopping_runs;
  }
  m_tracking_stop.reset();
}

void Backend::runHandedOver(RunStop& stop) {
  bool told = false;
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    told = stop.told && !stop.over;
    stop.over = true;
  }
  if (!told) return;
  {
    // Under the queue lock, so that the network thread's test of the count cannot miss the
    // wake-up below.
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    --m_stopping_runs;
  }
  NotifyNetwork();
}

namespace {

// Ends a run's stop when the run has handed over its last records, or at the latest when
// its thread ends.
class HandOver {
 public:
  explicit HandOver(std::function<void()> done) : m_done(std::move(done)) {}
  ~HandOver() { Now(); }
  void Now() {
    if (!m_done) return;
    const std::function<void()> done = std::move(m_done);
    m_done = nullptr;
    done();
  }

 private:
  std::function<void()> m_done;
};

}  // namespace

// What a run's ledger decides, done by the back end on the run's thread.
class Backend::TrackingRun : public TrackingSink {
 public:
  TrackingRun(Backend& backend, uint32_t project_id, const SignInStamp& stamp, int interval,
              const ptime& run_start)
      : m_backend(backend),
        m_project_id(project_id),
        m_stamp(stamp),
        m_interval(interval),
        m_run_start(run_start) {}

  void queueRecord(const QueuedActivity& record) override { m_backend.queueRecord(record); }
  void saveRunningRecord(QueuedActivity& record) override { m_backend.saveRunningRecord(record); }
  void dropRunningRecord(QueuedActivity& record) override { m_backend.dropRunningRecord(record); }
  void screenShot(const ptime& slot, const ptime& now, bool flush) override {
    m_backend.ScheduleScreenShot(m_project_id, slot, now, m_stamp, flush);
  }
  void notifyNetwork() override { m_backend.NotifyNetwork(); }
  void idleQuestion(const time_duration& elapsed, const ptime& idle_start,
                    const ptime& idle_stop) override {
    // The run lets go of its handle and says so before the question is posted, so the
    // answer (which may start a run) always finds none active.
    if (!m_backend.stopOwnRun()) return;
    const Platform::IdleCallback callback =
        boost::bind(&Backend::HandleIdleResponse, &m_backend, m_project_id, m_interval,
                    idle_start, idle_stop, m_stamp, boost::placeholders::_1,
                    boost::placeholders::_2);
    m_backend.m_platform->GUINeedsIdleConfirmation(elapsed, callback);
  }
  void clockSet(const time_duration& shift) override {
    boost::lock_guard<boost::mutex> guard(m_backend.m_state_lock);
    if (m_backend.m_last_project_start == m_run_start) m_backend.m_last_project_start += shift;
    m_run_start += shift;
  }
  void activitySlot(const ptime& now, ptime& start, ptime& next, bool initial) override {
    m_backend.CalculateActivitySlot(now, m_interval, start, next, initial);
  }
  void screenSlot(const ptime& now, ptime& slot, ptime& next) override {
    m_backend.CalculateScreenSlot(now, m_interval, slot, next);
  }

 private:
  Backend& m_backend;
  const uint32_t m_project_id;
  const SignInStamp m_stamp;
  const int m_interval;
  ptime m_run_start;  // the run's start as m_last_project_start holds it
};

void Backend::trackingThreadProc(uint32_t project_id, SignInStamp stamp,
                                 std::shared_ptr<RunStop> stop,
                                 std::shared_ptr<ClockTicket> ticket) {
  RunCount run_count(m_runs_lock, m_runs_cond, m_running_runs);
  ClockThreadScope clock_scope(std::move(ticket));
  HandOver hand_over([this, stop] { runHandedOver(*stop); });

  VANTRELL_PROTECTED_BEGIN
  Log::SetupThread("tracking");
  LOG_DEBUG("Tracking Thread Start");

  const auto readClocks = [this]() {
    return TrackingClocks{m_clock->Now(), m_clock->Steady(), m_clock->Boot()};
  };
  const TrackingClocks start = readClocks();
  const ptime run_start = m_clock->NowSeconds();
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    m_last_project_start = run_start;
  }
  const boost::property_tree::ptree config = Configuration::Get();

  LOG_DEBUG("Read Config");
  const int interval = ReadInteger(config, "activity.report_frequency");
  const int idle_timeout = std::min(ReadInteger(config, "activity.idle_timeout"),
                                    static_cast<int>(m_installation.idle_timeout_seconds));
  LOG_DEBUG("Grab interval: " << interval << " Idle Timeout: " << idle_timeout);
  if (interval < 1) {
    throw std::out_of_range("activity.report_frequency must be at least 1 minute");
  }

  TrackingRun run(*this, project_id, stamp, interval, run_start);
  TrackingLedger ledger(run, project_id, stamp, interval, idle_timeout, start);
  try {
    for (bool first = true;; first = false) {
      if (!first) m_clock->SleepFor(seconds(1));
      const TrackingClocks clocks = readClocks();
      if (!ledger.Pass(clocks, m_platform->ReadActivity())) break;
    }
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("Tracking Thread Interrupted");
    std::function<void()> hook;
    {
      boost::lock_guard<boost::mutex> guard(m_state_lock);
      hook = m_run_stop_hook;
    }
    if (hook) hook();
    ledger.Stop(readClocks());
    hand_over.Now();
    FlushNetwork();
  }
  VANTRELL_PROTECTED_END_IGNORING
  LOG_DEBUG("Tracking Thread Exit");
}

void Backend::ScheduleScreenShot(uint32_t project_id, const ptime& slot, const ptime& now,
                                 const SignInStamp& stamp, bool flush) {
  boost::lock_guard<boost::mutex> guard(m_capture_lock);
  const auto found = m_last_screen_shot.find(project_id);
  if (found != m_last_screen_shot.end() && found->second == slot) return;
  m_last_screen_shot[project_id] = slot;
  m_capture_flush = m_capture_flush || flush;
  m_capture_callback = boost::bind(&Backend::PushScreenShot, this, project_id, slot, now, stamp,
                                   boost::placeholders::_1, boost::placeholders::_2);
  m_clock->NotifyAll(m_capture_cond);
}

void Backend::HandleIdleResponse(uint32_t project_id, int interval, const ptime& idle_start,
                                 const ptime& idle_stop, const SignInStamp& stamp, bool KeepIdle,
                                 bool stopTracking) {
  LOG_DEBUG("KeepIdle: " << KeepIdle << " StopTracking: " << stopTracking);
  if (KeepIdle && interval >= 1) {
    LOG_DEBUG("Idle Start: " << idle_start << " Idle_Stop: " << idle_stop
                             << " Project: " << project_id);
    ptime period = TimeSlotForTime(idle_start, interval) + minutes(interval);
    ptime start = idle_start;
    auto post = [&](const ptime& from, const ptime& to) {
      ActivityData record;
      record.project_id = project_id;
      record.start = from;
      record.reading.tracked = ToCounter(to - from);
      record.signin = stamp.signin;
      record.account = stamp.account;
      queueRecord(record);
    };
    while (period < idle_stop) {
      post(start, period);
      start = period;
      period += minutes(interval);
    }
    if (idle_stop > start) post(start, idle_stop);
    NotifyNetwork();
  }
  if (!stopTracking) StartTracking(project_id);
}

}  // namespace Vantrell
