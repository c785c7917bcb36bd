// The sharing out of a tracking run's seconds: slot ends, late and early passes, steps of the
// wall clock, suspends, idle cuts with the records held back before them, and stops.
#include "backend/Vantrell/TrackingLedger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/Log.hpp"

namespace Vantrell {

using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const time_duration TrackingLedger::kClockStepLimit = seconds(5);
const time_duration TrackingLedger::kSuspendLimit = seconds(1);
const time_duration TrackingLedger::kRunningRecordPeriod = seconds(30);

namespace {

// Seconds as an unsigned 16-bit counter: never negative and never wrapped.
unsigned short CounterOf(int64_t secs) {
  if (secs <= 0) return 0;
  if (secs > std::numeric_limits<unsigned short>::max()) {
    return std::numeric_limits<unsigned short>::max();
  }
  return static_cast<unsigned short>(secs);
}

// Whole seconds from `from` to `to`, rounded down; none when `to` is not later.
int64_t SecondsBetween(const time_duration& from, const time_duration& to) {
  const time_duration span = to - from;
  return span.is_negative() ? 0 : static_cast<int64_t>(span.total_seconds());
}

// A span rounded to whole seconds.
time_duration WholeSeconds(const time_duration& span) {
  const double secs = static_cast<double>(span.total_milliseconds()) / 1000.0;
  return seconds(static_cast<long>(std::lround(secs)));
}

ptime Floor(const ptime& wall) {
  return ptime(wall.date(), seconds(static_cast<long>(wall.time_of_day().total_seconds())));
}

// Of `counted` seconds from the last pass to a stop, those the last pass's input flags stand
// for: none the computer slept, and never more than untimed input stands for.
int64_t StopInputSeconds(int64_t counted, int64_t slept_seconds) {
  return std::min<int64_t>(std::max<int64_t>(0, counted - slept_seconds),
                           TrackingLedger::kUntimedInputSeconds);
}

// A record whose tracked time was set from its span keeps no count above it.
void ClampCounts(Activity<unsigned short>::Reading& reading) {
  reading.mouse = std::min(reading.mouse, reading.tracked);
  reading.keyboard = std::min(reading.keyboard, reading.tracked);
  reading.overall = std::min(reading.overall, reading.tracked);
}

}  // namespace

ptime TrackingLedger::SlotStart(const ptime& now, int interval) {
  const time_duration time = now.time_of_day();
  const int m = static_cast<int>(time.minutes());
  const int s = static_cast<int>(time.seconds());
  const int alignMinutes = static_cast<int>(
      std::floor(static_cast<float>(m) / static_cast<float>(interval)) *
      static_cast<float>(interval));
  return now - minutes(m - alignMinutes) - seconds(s);
}

TrackingLedger::TrackingLedger(TrackingSink& sink, uint32_t project_id, const SignInStamp& stamp,
                               int interval, int idle_timeout, const TrackingClocks& start)
    : m_sink(sink),
      m_project_id(project_id),
      m_stamp(stamp),
      m_interval(interval),
      m_idle_timeout(idle_timeout),
      m_now(Floor(start.wall)),
      m_last_activity(m_now),
      m_last_input_boot(start.boot),
      m_pass(start),
      m_record_origin(start.boot),
      m_running_saved(start.steady) {
  m_sink.activitySlot(m_now, m_activity_start, m_activity_next, true);
  LOG_DEBUG("Activity Start: " << m_activity_start << " Activity Next: " << m_activity_next);
  m_sink.screenSlot(m_now, m_screen_slot, m_screen_next);
  LOG_DEBUG("Screen Slot: " << m_screen_slot << " Screen Next: " << m_screen_next);
}

std::vector<TrackingLedger::Moment> TrackingLedger::inputMoments(
    const Platform::ActivityReading& input, const TrackingClocks& previous,
    const TrackingClocks& clocks) const {
  std::vector<Moment> moments;
  const auto clamp = [&](const time_duration& at) {
    return std::max(previous.boot, std::min(clocks.boot, at));
  };
  if (!input.seconds.empty()) {
    for (const Platform::InputSecond& second : input.seconds) {
      if (!second.mouse && !second.keyboard) continue;
      const time_duration at = clamp(clocks.boot - milliseconds(second.age_ms));
      moments.push_back(Moment{at, at, second.mouse, second.keyboard});
    }
  } else if (input.mouse || input.keyboard) {
    // No times: the flags stand for the latest seconds the process was awake to see, a few
    // at most, and the input may have come as early as the start of each.
    const int64_t awake_ms = std::max<int64_t>(
        0, static_cast<int64_t>((clocks.steady - previous.steady).total_milliseconds()));
    const int64_t n = std::max<int64_t>(
        1, std::min<int64_t>(kUntimedInputSeconds, (awake_ms + 999) / 1000));
    for (int64_t k = 0; k < n; ++k) {
      moments.push_back(Moment{clamp(clocks.boot - seconds(static_cast<long>(k))),
                               clamp(clocks.boot - seconds(static_cast<long>(k + 1))),
                               input.mouse, input.keyboard});
    }
  }
  std::stable_sort(moments.begin(), moments.end(),
                   [](const Moment& a, const Moment& b) { return a.boot < b.boot; });
  return moments;
}

QueuedActivity TrackingLedger::currentRecord() {
  QueuedActivity record;
  record.project_id = m_project_id;
  record.start = m_activity_start;
  record.reading = m_activity.Get();
  record.signin = m_stamp.signin;
  record.account = m_stamp.account;
  record.server = m_stamp.server;
  record.running_id = m_running_id;
  m_running_id = 0;
  return record;
}

int64_t TrackingLedger::recordSpan() const {
  return SecondsBetween(time_duration(), m_activity_next - m_activity_start);
}

int64_t TrackingLedger::recordSeconds(const time_duration& until) const {
  return std::min(SecondsBetween(m_record_origin, until), recordSpan());
}

void TrackingLedger::count(int64_t secs, MomentIt begin, MomentIt end) {
  if (secs <= 0) return;
  int64_t both = 0, mouse = 0, keyboard = 0;
  for (MomentIt it = begin; it != end; ++it) {
    if (it->mouse && it->keyboard) {
      ++both;
    } else if (it->mouse) {
      ++mouse;
    } else {
      ++keyboard;
    }
  }
  // One second of input per second that had it, and never more than the seconds counted.
  int64_t room = secs;
  const auto take = [&room](int64_t n) {
    n = std::min(n, room);
    room -= n;
    return static_cast<unsigned long>(n);
  };
  m_activity.Track(false, false, static_cast<unsigned long>(secs), 0);
  m_activity.Track(true, true, 0, take(both));
  m_activity.Track(true, false, 0, take(mouse));
  m_activity.Track(false, true, 0, take(keyboard));
}

QueuedActivity TrackingLedger::recordAt(const time_duration& until) {
  QueuedActivity record = currentRecord();
  record.reading.tracked = CounterOf(recordSeconds(until));
  ClampCounts(record.reading);
  return record;
}

void TrackingLedger::hold(QueuedActivity record, const time_duration& origin) {
  // Held back, it stays in the spool with its time until it is queued.
  m_kept_time = true;
  m_sink.saveRunningRecord(record);
  m_held.push_back(Held{record, origin});
}

void TrackingLedger::queueHeld() {
  if (m_held.empty()) return;
  m_queued_time = true;
  LOG_DEBUG("Posting Pended Activity to Network");
  for (const Held& held : m_held) m_sink.queueRecord(held.record);
  m_held.clear();
  m_sink.notifyNetwork();
}

void TrackingLedger::cutAtLastInput() {
  const time_duration cut = std::min(m_last_input_boot + seconds(1), m_pass.boot);
  bool kept = m_queued_time;
  const auto finish = [this, &kept](QueuedActivity record, int64_t adjusted) {
    LOG_DEBUG("Adjusted For Idle Time S: " << record.start << " O: " << record.reading.tracked
                                           << " T: " << adjusted);
    record.reading.tracked = CounterOf(adjusted);
    ClampCounts(record.reading);
    if (adjusted > 0) {
      kept = true;
      m_sink.queueRecord(record);
    } else {
      m_sink.dropRunningRecord(record);
    }
  };
  // A held record never grows past what its close gave it; one that began after the last
  // input has no time left.
  for (const Held& held : m_held) {
    finish(held.record,
           std::min<int64_t>(held.record.reading.tracked, SecondsBetween(held.origin, cut)));
  }
  m_held.clear();
  // A run whose time up to its last input lay astride a slot's end, without a whole second on
  // either side, keeps one, as a stop keeps one: the second of that input, just before the
  // idle time, which begins at the next.
  QueuedActivity last = currentRecord();
  int64_t last_seconds = recordSeconds(cut);
  if (last_seconds == 0 && !kept) {
    last.start = m_last_activity;
    last_seconds = 1;
    // Its input may have gone with the slot's end to the record before, which had no time.
    last.reading.mouse = m_last_input_mouse ? 1 : 0;
    last.reading.keyboard = m_last_input_keyboard ? 1 : 0;
    last.reading.overall = m_last_input_mouse || m_last_input_keyboard ? 1 : 0;
  }
  finish(last, last_seconds);
}

void TrackingLedger::goIdle() {
  LOG_DEBUG("Idle detected after " << m_idle_timeout << " seconds");
  cutAtLastInput();
  m_sink.screenShot(SlotStart(m_now, m_interval), m_now, false);
  m_sink.notifyNetwork();
  m_idling = true;
}

void TrackingLedger::askAboutIdle() {
  LOG_DEBUG("Woken up from idling");
  m_sink.idleQuestion(m_now - m_last_activity, m_last_activity + seconds(1), m_now);
}

int64_t TrackingLedger::roll(const ptime& wall, const time_duration& until, MomentIt begin,
                             MomentIt end, bool ahead) {
  // The slot's end on the boot clock: `until` less the time the wall clock has gone past it.
  // Slots that passed entirely between two passes get no record: the next one begins at the
  // start of this pass's slot.
  const ptime now = Floor(wall);
  const time_duration slot_end =
      std::min(until, std::max(m_record_origin, until - (wall - m_activity_next)));
  const ptime next_start = SlotStart(now, m_interval);
  const time_duration next_origin =
      std::min(until, std::max(slot_end, until - (wall - next_start)));
  const int64_t lacked =
      std::max<int64_t>(0, recordSeconds(slot_end) - m_activity.m_Reading.tracked);
  const int64_t due = std::min<int64_t>(SecondsBetween(next_origin, until) + (ahead ? 1 : 0),
                                        int64_t(m_interval) * 60);
  const MomentIt split =
      std::find_if(begin, end, [&](const Moment& m) { return m.boot >= slot_end; });
  const unsigned short counted_tracked = m_activity.m_Reading.tracked;
  count(lacked, begin, split);
  QueuedActivity record = recordAt(slot_end);
  LOG_DEBUG("Rolling Activity S:" << m_activity_start << " N: " << m_activity_next
                                  << " NOW: " << (now - m_activity_next).total_seconds()
                                  << " OT: " << counted_tracked
                                  << " T: " << record.reading.tracked);
  if (record.reading.tracked > 0) {
    hold(record, m_record_origin);
  } else {
    m_sink.dropRunningRecord(record);
  }
  m_running_saved = m_pass.steady;
  m_activity.Reset();
  m_sink.activitySlot(now, m_activity_start, m_activity_next, false);
  LOG_DEBUG("Activity Start: " << m_activity_start << " Activity Next: " << m_activity_next);
  m_record_origin = next_origin;
  count(due, split, end);
  return lacked + due;
}

void TrackingLedger::restart(bool had_input, MomentIt begin, MomentIt end) {
  // Closed at this pass: queued when this pass saw input (no idle time can reach back past
  // it), else held for the idle cut that may follow.
  QueuedActivity record = recordAt(m_pass.boot);
  if (record.reading.tracked == 0) {
    m_sink.dropRunningRecord(record);
  } else {
    m_kept_time = true;
    if (had_input) {
      queueHeld();
      m_queued_time = true;
      m_sink.queueRecord(record);
    } else {
      hold(record, m_record_origin);
    }
  }
  m_sink.notifyNetwork();
  m_activity.Reset();
  m_record_origin = m_pass.boot;
  m_running_saved = m_pass.steady;
  m_sink.activitySlot(m_now, m_activity_start, m_activity_next, true);
  LOG_DEBUG("Activity Start: " << m_activity_start << " Activity Next: " << m_activity_next);
  m_sink.screenSlot(m_now, m_screen_slot, m_screen_next);
  LOG_DEBUG("Screen Slot: " << m_screen_slot << " Screen Next: " << m_screen_next);
  // The pass begins the new record's first second.
  count(std::min<int64_t>(1, recordSpan()), begin, end);
}

void TrackingLedger::applyShift(const time_duration& shift, const ptime& stepped_now) {
  m_now = stepped_now;
  if (shift.ticks() == 0) return;
  // The time since the last input and since the run started are kept as the boot clock
  // measured them, not as the clock was set.
  m_last_activity = std::min(m_last_activity + shift, m_now);
  m_sink.clockSet(shift);
}

TrackingLedger::Gap TrackingLedger::MeasureGap(const TrackingClocks& previous,
                                               const TrackingClocks& clocks) {
  // The three clocks tell a clock that was set (the wall clock moves apart from the boot
  // clock) from a computer that slept (the boot clock moves apart from the steady one) from a
  // pass that came late (the steady clock ran on).
  Gap gap;
  gap.waited = clocks.boot - previous.boot;
  gap.slept = gap.waited - (clocks.steady - previous.steady);
  gap.step = (clocks.wall - previous.wall) - gap.waited;
  gap.clock_set = gap.step > kClockStepLimit || gap.step < -kClockStepLimit;
  // The gap is shared out on the wall clock as it ran before it was set; the step takes
  // effect at the pass that sees it.
  gap.wall = gap.clock_set ? clocks.wall - gap.step : clocks.wall;
  return gap;
}

bool TrackingLedger::Pass(const TrackingClocks& clocks, const Platform::ActivityReading& input) {
  const TrackingClocks previous = m_pass;
  m_pass = clocks;
  const Gap gap = MeasureGap(previous, clocks);
  const time_duration& waited = gap.waited;
  const time_duration& step = gap.step;
  const bool clock_set = gap.clock_set;
  const bool suspended = gap.slept >= kSuspendLimit;
  const ptime& wall = gap.wall;
  const time_duration shift = clock_set ? WholeSeconds(step) : time_duration();
  const ptime stepped_now = Floor(clocks.wall);
  if (clock_set) {
    LOG_INFO("The clock was set by " << WholeSeconds(step) << "; a new record starts");
  }
  m_now = Floor(wall);
  const std::vector<Moment> moments = inputMoments(input, previous, clocks);

  if (m_idling) {
    applyShift(shift, stepped_now);
    if (moments.empty()) return true;
    askAboutIdle();
    return false;
  }

  // The input of the gap, oldest first. A span without input longer than the idle timeout
  // before any of it is idle time (a suspend or a stopped process as much as an absent
  // user), and the input after it returns from it.
  const auto idleBefore = [&](const time_duration& at) {
    if (SecondsBetween(m_last_input_boot, at) <= m_idle_timeout) return false;
    if (suspended) {
      LOG_INFO("No pass for " << WholeSeconds(waited)
                              << " (the computer slept): idle since the last input");
    }
    applyShift(shift, stepped_now);
    goIdle();
    return true;
  };
  bool mouse = false;
  bool keyboard = false;
  for (const Moment& moment : moments) {
    if (idleBefore(moment.earliest)) {
      askAboutIdle();
      return false;
    }
    if (moment.boot > m_last_input_boot) {
      m_last_input_boot = moment.boot;
      m_last_input_mouse = moment.mouse;
      m_last_input_keyboard = moment.keyboard;
    } else if (moment.boot == m_last_input_boot) {
      m_last_input_mouse = m_last_input_mouse || moment.mouse;
      m_last_input_keyboard = m_last_input_keyboard || moment.keyboard;
    }
    m_last_activity = std::max(m_last_activity, Floor(wall - (clocks.boot - moment.boot)));
    mouse = mouse || moment.mouse;
    keyboard = keyboard || moment.keyboard;
  }
  const bool has_activity = !moments.empty();
  if (has_activity) {
    queueHeld();
  } else if (idleBefore(clocks.boot)) {
    return true;
  }

  // The gap's seconds, and the second this pass begins, go to the records they belong to;
  // when the clock was set, the input from this pass on is the new record's.
  const MomentIt split =
      clock_set ? std::lower_bound(moments.begin(), moments.end(), clocks.boot,
                                   [](const Moment& m, const time_duration& at) {
                                     return m.boot < at;
                                   })
                : moments.end();
  int64_t counted = 0;
  if (m_now >= m_activity_next) {
    counted = roll(wall, clocks.boot, moments.begin(), split, !clock_set);
  } else {
    const int64_t due =
        std::min(recordSeconds(clocks.boot) + (clock_set ? 0 : 1), recordSpan());
    counted = std::max<int64_t>(0, due - m_activity.m_Reading.tracked);
    count(counted, moments.begin(), split);
  }
  if (clock_set) {
    applyShift(shift, stepped_now);
    restart(has_activity, split, moments.end());
  }
  m_last_mouse = mouse;
  m_last_keyboard = keyboard;
  if (counted > 1) LOG_DEBUG("Pass came " << counted - 1 << " seconds late");
  if (has_activity) {
    LOG_DEBUG("Tracked: " << m_activity.m_Reading.tracked << " Mouse: " << mouse
                          << " Keyboard: " << keyboard);
  }

  if (clocks.steady - m_running_saved >= kRunningRecordPeriod) {
    // The save holds no second that has not passed yet.
    QueuedActivity record = currentRecord();
    record.reading.tracked =
        std::min(record.reading.tracked, CounterOf(recordSeconds(clocks.boot)));
    ClampCounts(record.reading);
    m_sink.saveRunningRecord(record);
    m_running_id = record.running_id;
    m_running_saved = clocks.steady;
  }

  if (m_now >= m_screen_next) {
    m_sink.screenShot(m_screen_slot, m_now, false);
    ptime next_now = m_screen_slot + minutes(10);
    if (m_now > next_now) next_now = m_now;
    m_sink.screenSlot(next_now, m_screen_slot, m_screen_next);
    LOG_DEBUG("Screen Slot: " << m_screen_slot << " Screen Next: " << m_screen_next);
  }
  return true;
}

void TrackingLedger::Stop(const TrackingClocks& clocks) {
  m_sink.screenShot(SlotStart(m_activity_start, m_interval), m_now, true);
  // While idling nothing more is queued: the records up to the last input went when idle was
  // found, and idle time is recorded only through the question.
  if (m_idling) return;
  const Gap gap = MeasureGap(m_pass, clocks);
  m_pass = clocks;
  const time_duration& slept = gap.slept;
  const ptime& wall = gap.wall;
  // A stop after more than the idle timeout without input (the computer slept, or the
  // process was stopped, since the last pass) ends the records as idle time would.
  if (SecondsBetween(m_last_input_boot, clocks.boot) > m_idle_timeout) {
    LOG_DEBUG("Idle detected after " << m_idle_timeout << " seconds");
    cutAtLastInput();
    return;
  }
  const std::vector<Moment> none;
  if (Floor(wall) >= m_activity_next) roll(wall, clocks.boot, none.end(), none.end(), false);
  for (const Held& held : m_held) m_sink.queueRecord(held.record);
  m_held.clear();
  // The record ends at the stop: the seconds since the last pass go with that pass's input,
  // less those the computer slept.
  const int64_t due = recordSeconds(clocks.boot);
  const int64_t rest = due - m_activity.m_Reading.tracked;
  if (rest > 0) {
    m_activity.Track(m_last_mouse, m_last_keyboard, static_cast<unsigned long>(rest),
                     static_cast<unsigned long>(
                         StopInputSeconds(rest, SecondsBetween(time_duration(), slept))));
  }
  QueuedActivity record = currentRecord();
  // A run stopped before it had a whole second anywhere (within its first second, or astride
  // a slot's end) keeps one, with the input that started it; no other record of no time is
  // queued.
  const int64_t tracked = due == 0 && !m_kept_time ? 1 : due;
  record.reading.tracked = CounterOf(tracked);
  ClampCounts(record.reading);
  if (tracked > 0) {
    m_sink.queueRecord(record);
  } else {
    m_sink.dropRunningRecord(record);
  }
}

}  // namespace Vantrell
