// Tracking runs: the slot arithmetic, the thread that samples input once a second and closes
// one activity record per slot, the screenshot requests and the answer to the idle prompt.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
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

namespace Vantrell {

using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

namespace {

// A wall clock that moved this much more or less than the boot clock between two passes was
// set; smaller differences are the slewing of time synchronisation.
const time_duration kClockStepLimit = seconds(5);

// Boot time beyond steady time between two passes: the computer slept.
const time_duration kSuspendLimit = seconds(1);

// How often the record being counted is written to the spool: a crash loses at most this
// much tracked time, and each write costs an fsync.
const time_duration kRunningRecordPeriod = seconds(30);

// The minute of the hour at which the slot of minute `m` starts.
int AlignMinutes(int m, int interval) {
  return static_cast<int>(std::floor(static_cast<float>(m) / static_cast<float>(interval)) *
                          static_cast<float>(interval));
}

// Seconds as an unsigned 16-bit counter: never negative and never wrapped.
unsigned short CounterOf(int64_t secs) {
  if (secs <= 0) return 0;
  if (secs > std::numeric_limits<unsigned short>::max()) {
    return std::numeric_limits<unsigned short>::max();
  }
  return static_cast<unsigned short>(secs);
}

unsigned short ToCounter(const time_duration& span) { return CounterOf(span.total_seconds()); }

// Whole seconds from `from` to `to`, rounded down; none when `to` is not later.
int64_t SecondsBetween(const time_duration& from, const time_duration& to) {
  const time_duration span = to - from;
  return span.is_negative() ? 0 : static_cast<int64_t>(span.total_seconds());
}

// Of `counted` seconds that a pass with input counts, those its input flags count for: all
// but the seconds the computer slept, and at least the pass's own.
int64_t InputSeconds(int64_t counted, int64_t slept_seconds) {
  return std::max(counted - slept_seconds, std::min<int64_t>(counted, 1));
}

// A span rounded to whole seconds.
time_duration WholeSeconds(const time_duration& span) {
  const double secs = static_cast<double>(span.total_milliseconds()) / 1000.0;
  return seconds(static_cast<long>(std::lround(secs)));
}

// A record whose tracked time was set from its span keeps no count above it: a wall clock set
// back by less than a second can give two passes the same second.
void ClampCounts(Activity<unsigned short>::Reading& reading) {
  reading.mouse = std::min(reading.mouse, reading.tracked);
  reading.keyboard = std::min(reading.keyboard, reading.tracked);
  reading.overall = std::min(reading.overall, reading.tracked);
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
  const time_duration time = now.time_of_day();
  const int m = static_cast<int>(time.minutes());
  const int s = static_cast<int>(time.seconds());
  const int alignMinutes = AlignMinutes(m, interval);
  return now - minutes(m - alignMinutes) - seconds(s);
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
                                        m_clock->NewThreadTicket());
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

void Backend::trackingThreadProc(uint32_t project_id, SignInStamp stamp,
                                 std::shared_ptr<ClockTicket> ticket) {
  RunCount run_count(m_runs_lock, m_runs_cond, m_running_runs);
  ClockThreadScope clock_scope(std::move(ticket));

  VANTRELL_PROTECTED_BEGIN
  Log::SetupThread("tracking");
  LOG_DEBUG("Tracking Thread Start");

  ptime run_start = m_clock->NowSeconds();
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    m_last_project_start = run_start;
  }
  Activity<unsigned short> activity;
  std::unique_ptr<ActivityData> pending_activity;
  const boost::property_tree::ptree config = Configuration::Get();
  ptime last_activity = m_clock->NowSeconds();

  LOG_DEBUG("Read Config");
  const int interval = ReadInteger(config, "activity.report_frequency");
  const int idle_timeout = std::min(ReadInteger(config, "activity.idle_timeout"),
                                    static_cast<int>(m_installation.idle_timeout_seconds));
  LOG_DEBUG("Grab interval: " << interval << " Idle Timeout: " << idle_timeout);
  if (interval < 1) {
    throw std::out_of_range("activity.report_frequency must be at least 1 minute");
  }

  ptime now = m_clock->NowSeconds();
  ptime activity_start, activity_next, screen_slot, screen_next;
  CalculateActivitySlot(now, interval, activity_start, activity_next, true);
  LOG_DEBUG("Activity Start: " << activity_start << " Activity Next: " << activity_next);
  CalculateScreenSlot(now, interval, screen_slot, screen_next);
  LOG_DEBUG("Screen Slot: " << screen_slot << " Screen Next: " << screen_next);

  bool isIdling = false;
  bool first_pass = true;
  // The three clocks at the latest pass tell a clock that was set (the wall clock moves
  // apart from the boot clock) from a computer that slept (the boot clock moves apart from
  // the steady one) from a pass that came late (the steady clock ran on).
  ptime pass_wall = m_clock->Now();
  time_duration pass_steady = m_clock->Steady();
  time_duration pass_boot = m_clock->Boot();
  // Where the current record began on the boot clock, which setting the wall clock does not
  // move: a record counts the whole seconds of it since then, carried from pass to pass, and
  // never more. The boot clock runs on through a suspend shorter than the idle timeout, whose
  // seconds count without input.
  time_duration record_origin = pass_boot;
  time_duration pending_origin;  // the same for the held-back record
  time_duration last_input_boot = pass_boot;  // the boot clock at `last_activity`
  // The input flags of the last counted pass: the seconds from it to a stop go with them.
  bool last_mouse = false;
  bool last_keyboard = false;
  // The spool's copy of the record being counted, written every kRunningRecordPeriod of
  // steady time.
  int64_t running_id = 0;
  time_duration running_saved = pass_steady;
  auto currentRecord = [&]() {
    ActivityData record;
    record.project_id = project_id;
    record.start = activity_start;
    record.reading = activity.Get();
    record.signin = stamp.signin;
    record.account = stamp.account;
    record.running_id = running_id;
    running_id = 0;
    return record;
  };

  // The end of a record's slot: what its tracked time may not pass.
  auto slotEnd = [&](const ActivityData& record) {
    return TimeSlotForTime(record.start, interval) + minutes(interval);
  };
  // The seconds from the current record's start to its slot's end.
  auto recordSpan = [&]() {
    return SecondsBetween(time_duration(), activity_next - activity_start);
  };
  // The whole seconds the current record stands for up to `until` on the boot clock, never
  // beyond its slot's end.
  auto recordSeconds = [&](const time_duration& until) {
    return std::min(SecondsBetween(record_origin, until), recordSpan());
  };
  // The current record as it stands at `until` on the boot clock. The seconds it has not
  // counted yet go with the given input flags, less those the computer slept; what a pass
  // counted ahead (a pass counts the second it begins) is taken back.
  auto recordAt = [&](const time_duration& until, bool mouse, bool keyboard,
                      int64_t slept_seconds) {
    const int64_t due = recordSeconds(until);
    const int64_t rest = due - activity.m_Reading.tracked;
    if (rest > 0) {
      activity.Track(mouse, keyboard, static_cast<unsigned long>(rest),
                     static_cast<unsigned long>(InputSeconds(rest, slept_seconds)));
    }
    ActivityData record = currentRecord();
    record.reading.tracked = CounterOf(due);
    ClampCounts(record.reading);
    return record;
  };
  // Queues the record up to one second after the last input, never beyond its slot nor the
  // time its run spent there, and idles until input returns.
  auto goIdle = [&]() {
    LOG_DEBUG("Idle detected after " << idle_timeout << " seconds");
    ActivityData record;
    time_duration origin = record_origin;
    const bool held = static_cast<bool>(pending_activity);
    if (held) {
      record = *pending_activity;
      origin = pending_origin;
      pending_activity.reset();
      // The counts since the slot's end are not kept: the cut ends before them.
      ActivityData dropped = currentRecord();
      dropRunningRecord(dropped);
    } else {
      record = currentRecord();
    }
    // A record that started after the last input (possible only with an idle timeout of a
    // slot or more) is queued with no tracked time rather than a negative one.
    const ptime cut = std::min(last_activity + seconds(1), slotEnd(record));
    const int64_t spent =
        SecondsBetween(origin, std::min(last_input_boot + seconds(1), pass_boot));
    unsigned short adjusted = std::min(ToCounter(cut - record.start), CounterOf(spent));
    // A held record never grows past what its slot's close gave it.
    if (held) adjusted = std::min(adjusted, record.reading.tracked);
    LOG_DEBUG("Adjusted For Idle Time S: " << record.start << " O: " << record.reading.tracked
                                           << " T: " << adjusted);
    record.reading.tracked = adjusted;
    ClampCounts(record.reading);
    queueRecord(record);
    ScheduleScreenShot(project_id, TimeSlotForTime(now, interval), now, stamp);
    NotifyNetwork();
    isIdling = true;
  };
  // The clock was set: the records so far are queued with the time they stand for up to
  // this pass, and a new one starts now, as a stop and a start would do.
  auto restartRecord = [&](bool mouse, bool keyboard, int64_t slept_seconds) {
    if (pending_activity) {
      queueRecord(*pending_activity);
      pending_activity.reset();
    }
    ActivityData record = recordAt(pass_boot, mouse, keyboard, slept_seconds);
    if (record.reading.tracked > 0) {
      queueRecord(record);
    } else {
      dropRunningRecord(record);
    }
    NotifyNetwork();
    activity.Reset();
    record_origin = pass_boot;
    running_saved = pass_steady;
    CalculateActivitySlot(now, interval, activity_start, activity_next, true);
    LOG_DEBUG("Activity Start: " << activity_start << " Activity Next: " << activity_next);
    CalculateScreenSlot(now, interval, screen_slot, screen_next);
    LOG_DEBUG("Screen Slot: " << screen_slot << " Screen Next: " << screen_next);
  };

  try {
    for (;;) {
      if (!first_pass) m_clock->SleepFor(seconds(1));

      const ptime wall = m_clock->Now();
      const time_duration steady = m_clock->Steady();
      const time_duration boot = m_clock->Boot();
      now = m_clock->NowSeconds();
      const Platform::ActivityReading input = m_platform->ReadActivity();
      const bool mouse = input.mouse;
      const bool keyboard = input.keyboard;
      const bool has_activity = mouse || keyboard;

      const time_duration waited = boot - pass_boot;
      const time_duration slept = waited - (steady - pass_steady);
      const time_duration step = (wall - pass_wall) - waited;
      pass_wall = wall;
      pass_steady = steady;
      pass_boot = boot;
      const bool clock_set = !first_pass && (step > kClockStepLimit || step < -kClockStepLimit);
      const bool suspended = !first_pass && slept >= kSuspendLimit;
      // Of the seconds this pass counts, those the computer slept had no input.
      const int64_t slept_seconds = SecondsBetween(time_duration(), slept);
      first_pass = false;
      if (clock_set) {
        LOG_INFO("The clock was set by " << WholeSeconds(step) << "; a new record starts");
        // The time since the last input and since the run started are kept as the steady
        // clock measured them, not as the clock was set.
        const time_duration shift = WholeSeconds(step);
        last_activity = std::min(last_activity + shift, now);
        {
          boost::lock_guard<boost::mutex> guard(m_state_lock);
          if (m_last_project_start == run_start) m_last_project_start += shift;
          run_start += shift;
        }
        if (!isIdling) restartRecord(mouse, keyboard, slept_seconds);
      }
      // A computer that slept is idle since the last input once the idle timeout has passed,
      // whatever input woke it; a shorter sleep counts as seconds without input.
      if (suspended && !isIdling && (now - last_activity).total_seconds() > idle_timeout) {
        LOG_INFO("No pass for " << WholeSeconds(waited)
                                << " (the computer slept): idle since the last input");
        goIdle();
      }

      if (isIdling) {
        if (!has_activity) continue;
        LOG_DEBUG("Woken up from idling");
        // The run lets go of its handle and says so before the question is posted, so the
        // answer (which may start a run) always finds none active.
        if (stopOwnRun()) {
          const Platform::IdleCallback callback =
              boost::bind(&Backend::HandleIdleResponse, this, project_id, interval,
                          last_activity + seconds(1), now, stamp, boost::placeholders::_1,
                          boost::placeholders::_2);
          m_platform->GUINeedsIdleConfirmation(now - last_activity, callback);
        }
        break;
      }

      if (has_activity) {
        last_activity = now;
        last_input_boot = boot;
        if (pending_activity) {
          LOG_DEBUG("Posting Pended Activity to Network");
          queueRecord(*pending_activity);
          pending_activity.reset();
          NotifyNetwork();
        }
      } else if ((now - last_activity).total_seconds() > idle_timeout) {
        goIdle();
        continue;
      }

      // The seconds this pass counts: those since the record began that it has not counted
      // yet, and the one the pass begins; none for a pass that came early, several for one
      // that came late, whose remainder the next pass carries on.
      int64_t counted = 0;
      if (now >= activity_next) {
        if (pending_activity) {
          // Only an idle timeout of a slot or more lets a second slot end pass while a record
          // is still held; the older one is queued as it stands.
          queueRecord(*pending_activity);
          pending_activity.reset();
          NotifyNetwork();
        }
        // The slot's end on the boot clock: this pass less the time the wall clock has gone
        // past it. Slots that passed entirely between two passes get no record: the next one
        // begins at the start of this pass's slot.
        const time_duration slot_end =
            std::min(boot, std::max(record_origin, boot - (wall - activity_next)));
        const ptime next_start = TimeSlotForTime(now, interval);
        const time_duration next_origin =
            std::min(boot, std::max(slot_end, boot - (wall - next_start)));
        // What the closed record lacked up to its slot's end, and the new record's seconds:
        // this pass's input goes to the new record first.
        const int64_t lacked =
            std::max<int64_t>(0, recordSeconds(slot_end) - activity.m_Reading.tracked);
        const int64_t due =
            std::min(SecondsBetween(next_origin, boot) + 1, int64_t(interval) * 60);
        counted = lacked + due;
        const int64_t input = has_activity ? InputSeconds(counted, slept_seconds) : 0;
        const int64_t input_after = std::min(input, due);
        const unsigned short counted_tracked = activity.m_Reading.tracked;
        activity.Track(mouse, keyboard, static_cast<unsigned long>(lacked),
                       static_cast<unsigned long>(std::min(input - input_after, lacked)));
        std::unique_ptr<ActivityData> record(
            new ActivityData(recordAt(slot_end, false, false, 0)));
        LOG_DEBUG("Rolling Activity S:" << activity_start << " N: " << activity_next
                                        << " NOW: " << (now - activity_next).total_seconds()
                                        << " OT: " << counted_tracked
                                        << " T: " << record->reading.tracked);
        // Held back, it stays in the spool with its slot's time until it is queued.
        saveRunningRecord(*record);
        running_saved = steady;
        pending_activity = std::move(record);
        pending_origin = record_origin;
        activity.Reset();
        CalculateActivitySlot(now, interval, activity_start, activity_next, false);
        LOG_DEBUG("Activity Start: " << activity_start << " Activity Next: " << activity_next);
        record_origin = next_origin;
        activity.Track(mouse, keyboard, static_cast<unsigned long>(due),
                       static_cast<unsigned long>(input_after));
      } else {
        const int64_t due = std::min(recordSeconds(boot) + 1, recordSpan());
        counted = std::max<int64_t>(0, due - activity.m_Reading.tracked);
        activity.Track(mouse, keyboard, static_cast<unsigned long>(counted),
                       static_cast<unsigned long>(InputSeconds(counted, slept_seconds)));
      }
      last_mouse = mouse;
      last_keyboard = keyboard;
      if (counted > 1) LOG_DEBUG("Pass came " << counted - 1 << " seconds late");
      if (has_activity) {
        LOG_DEBUG("Tracked: " << activity.m_Reading.tracked << " Mouse: " << mouse
                              << " Keyboard: " << keyboard);
      }

      if (steady - running_saved >= kRunningRecordPeriod) {
        // The save holds no second that has not passed yet.
        ActivityData record = currentRecord();
        record.reading.tracked = std::min(record.reading.tracked, CounterOf(recordSeconds(boot)));
        ClampCounts(record.reading);
        saveRunningRecord(record);
        running_id = record.running_id;
        running_saved = steady;
      }

      if (now >= screen_next) {
        ScheduleScreenShot(project_id, screen_slot, now, stamp);
        ptime next_now = screen_slot + minutes(10);
        if (now > next_now) next_now = now;
        CalculateScreenSlot(next_now, interval, screen_slot, screen_next);
        LOG_DEBUG("Screen Slot: " << screen_slot << " Screen Next: " << screen_next);
      }
    }
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("Tracking Thread Interrupted");
    ScheduleScreenShot(project_id, TimeSlotForTime(activity_start, interval), now, stamp, true);
    if (!isIdling) {
      if (pending_activity) queueRecord(*pending_activity);
      // The record ends at the stop: the seconds since the last pass (on the steady clock,
      // as no pass saw whether the computer slept meanwhile) go with that pass's input.
      const time_duration stopped =
          pass_boot + std::max(time_duration(), m_clock->Steady() - pass_steady);
      queueRecord(recordAt(stopped, last_mouse, last_keyboard, 0));
    }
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
