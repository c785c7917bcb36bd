// The tracking ledger driven directly, pass by pass, without threads: input read with the
// seconds it came in, and a seeded random walk of runs whose passes come early and late while
// the wall clock drifts and is set, the computer sleeps, the process stalls, the user goes idle
// and answers, runs stop and start and the sign-in changes. After every run the walk checks its
// records against the time it spent, as the walk's own clocks measured it.
//
// The walk runs a fixed set of seeds; VANTRELL_WALK_SEEDS=N walks N more, from
// VANTRELL_WALK_FIRST (default 1000). A broken seed prints its walk shrunk to its fewest
// actions.
#include "backend/Vantrell/TrackingLedger.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "backend/Log.hpp"

namespace {

using boost::posix_time::hours;
using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using Vantrell::Platform;
using Vantrell::QueuedActivity;
using Vantrell::SignInStamp;
using Vantrell::TrackingClocks;
using Vantrell::TrackingLedger;

const int kInterval = 10;
const int kIdleTimeout = 300;
const ptime kEpoch(boost::gregorian::date(1970, 1, 1));

struct Question {
  time_duration elapsed;
  ptime start;
  ptime stop;
};

// Keeps what the ledger decides: the queue, the running records of the spool, the question.
class RecordingSink : public Vantrell::TrackingSink {
 public:
  void queueRecord(const QueuedActivity& record) override {
    queued.push_back(record);
    if (record.running_id != 0) running.erase(record.running_id);
  }
  void saveRunningRecord(QueuedActivity& record) override {
    if (record.running_id == 0) record.running_id = ++m_next_id;
    running[record.running_id] = record;
  }
  void dropRunningRecord(QueuedActivity& record) override {
    if (record.running_id != 0) running.erase(record.running_id);
    record.running_id = 0;
  }
  void screenShot(const ptime&, const ptime&, bool) override { ++screenshots; }
  void notifyNetwork() override {}
  void idleQuestion(const time_duration& elapsed, const ptime& start, const ptime& stop) override {
    questions.push_back(Question{elapsed, start, stop});
  }
  void clockSet(const time_duration&) override {}
  void activitySlot(const ptime& now, ptime& start, ptime& next, bool initial) override {
    const ptime slot = TrackingLedger::SlotStart(now, kInterval);
    next = slot + minutes(kInterval);
    start = initial ? now : slot;
  }
  void screenSlot(const ptime& now, ptime& slot, ptime& next) override {
    slot = TrackingLedger::SlotStart(now, kInterval);
    next = std::max(now, slot + minutes(5));
  }

  std::vector<QueuedActivity> queued;
  std::map<int64_t, QueuedActivity> running;
  std::vector<Question> questions;
  int screenshots = 0;

 private:
  int64_t m_next_id = 0;
};

// The computer: its three clocks and the input not read yet, one entry per second of the
// boot clock with its latest moment.
struct Machine {
  time_duration boot = hours(1000);
  time_duration steady = hours(999);
  time_duration offset;  // wall = kEpoch + boot + offset
  bool timed = true;     // the host tells when input came
  struct Pending {
    time_duration at;
    bool mouse = false;
    bool keyboard = false;
  };
  std::map<int64_t, Pending> pending;

  explicit Machine(const ptime& wall) : offset((wall - kEpoch) - boot) {}
  ptime Wall() const { return kEpoch + boot + offset; }
  TrackingClocks Clocks() const { return TrackingClocks{Wall(), steady, boot}; }
  void Awake(const time_duration& span) {
    boot += span;
    steady += span;
  }
  void Input(const time_duration& at, bool mouse, bool keyboard) {
    Pending& p = pending[at.total_seconds()];
    p.at = std::max(p.at, at);
    p.mouse = p.mouse || mouse;
    p.keyboard = p.keyboard || keyboard;
  }
  Platform::ActivityReading Read() {
    Platform::ActivityReading reading;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      reading.mouse = reading.mouse || it->second.mouse;
      reading.keyboard = reading.keyboard || it->second.keyboard;
      if (timed) {
        reading.seconds.push_back(Platform::InputSecond{
            static_cast<uint32_t>((boot - it->second.at).total_milliseconds()), it->second.mouse,
            it->second.keyboard});
      }
    }
    pending.clear();
    return reading;
  }
};

// Keys every second and a click every sixth while the process could not run for `stopped`
// seconds: the pass after it credits each input to its own second, and the run is not idle.
TEST(TrackingLedger, InputReadWithItsTimesIsCreditedToTheSecondsItCameIn) {
  for (const int stopped : {30, 299, 400}) {
    SCOPED_TRACE(stopped);
    RecordingSink sink;
    Machine machine(ptime(boost::gregorian::date(2013, 1, 24), hours(10) + minutes(10)));
    TrackingLedger ledger(sink, 42, SignInStamp{"key", 7, "http://127.0.0.1:1/api/v1"}, kInterval, kIdleTimeout,
                          machine.Clocks());
    const auto pass = [&] { return ledger.Pass(machine.Clocks(), machine.Read()); };
    ASSERT_TRUE(pass());
    for (int s = 1; s <= 60; ++s) {
      machine.Input(machine.boot + milliseconds(300), false, true);
      machine.Awake(seconds(1));
      ASSERT_TRUE(pass());
    }
    for (int s = 1; s <= stopped; ++s) {
      machine.Input(machine.boot + milliseconds(500), s % 6 == 0, true);
      machine.Awake(seconds(1));
    }
    ASSERT_TRUE(pass());
    machine.Awake(milliseconds(400));
    ledger.Stop(machine.Clocks());
    EXPECT_TRUE(sink.questions.empty());
    ASSERT_EQ(1u, sink.queued.size());
    const auto& reading = sink.queued[0].reading;
    EXPECT_EQ(60 + stopped, reading.tracked);
    EXPECT_EQ(60 + stopped, reading.keyboard);
    EXPECT_EQ(stopped / 6, reading.mouse);
    EXPECT_TRUE(sink.running.empty());
  }
}

// A run started 0.8 s before a slot's end, a key 0.7 s later, a pass 2 s into the next slot,
// then the computer sleeps: neither slot had a whole second of the run before the idle time.
// The run keeps one, the second of the key, whether the pass after the sleep or a stop finds
// the idle time; the idle time begins at the next second.
TEST(TrackingLedger, ARunAstrideASlotsEndThatGoesIdleKeepsTheSecondOfItsInput) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "a stop after the sleep" : "a pass after the sleep");
    RecordingSink sink;
    const ptime start(boost::gregorian::date(2013, 1, 24),
                      hours(10) + minutes(19) + seconds(59) + milliseconds(200));
    Machine machine(start);
    TrackingLedger ledger(sink, 42, SignInStamp{"key", 7, "http://127.0.0.1:1/api/v1"},
                          kInterval, kIdleTimeout, machine.Clocks());
    ASSERT_TRUE(ledger.Pass(machine.Clocks(), machine.Read()));
    machine.Input(machine.boot + milliseconds(700), false, true);
    machine.Awake(milliseconds(2800));
    ASSERT_TRUE(ledger.Pass(machine.Clocks(), machine.Read()));
    machine.boot += minutes(10);  // asleep: the steady clock stands still
    if (stopped) {
      ledger.Stop(machine.Clocks());
      EXPECT_TRUE(sink.questions.empty());
    } else {
      machine.Input(machine.boot, true, false);
      EXPECT_FALSE(ledger.Pass(machine.Clocks(), machine.Read()));
      ASSERT_EQ(1u, sink.questions.size());
      EXPECT_EQ(start - milliseconds(200) + seconds(1), sink.questions[0].start);
    }
    ASSERT_EQ(1u, sink.queued.size());
    EXPECT_EQ(start - milliseconds(200), sink.queued[0].start);
    EXPECT_EQ(1, sink.queued[0].reading.tracked);
    EXPECT_EQ(1, sink.queued[0].reading.keyboard);
    EXPECT_TRUE(sink.running.empty());
  }
}

// ---- The random walk ----

enum class Kind { Passes, Drift, Step, Suspend, Stall, Away, Land, StopStart, Blink, SignIn };

struct Action {
  Kind kind;
  int count;      // passes
  int64_t a_ms;   // the span, step or delta
  int64_t b_ms;   // a second span (the pace of passes)
  bool flag;      // input during it / the next run's input has times
  uint32_t salt;  // the draws made while it runs (input moments, answers)
};

std::string Describe(const Action& a) {
  std::ostringstream text;
  switch (a.kind) {
    case Kind::Passes:
      text << a.count << " passes " << a.b_ms << "-" << a.a_ms << " ms apart"
           << (a.flag ? ", busy user" : ", little input");
      break;
    case Kind::Drift: text << "wall clock drifts " << a.a_ms << " ms"; break;
    case Kind::Step: text << "wall clock set by " << a.a_ms / 1000 << " s"; break;
    case Kind::Suspend: text << "suspend " << a.a_ms / 1000 << " s"; break;
    case Kind::Stall:
      text << "process stalled " << a.a_ms / 1000 << " s" << (a.flag ? ", typing" : "");
      break;
    case Kind::Away: text << "user away " << a.a_ms / 1000 << " s"; break;
    case Kind::Land: text << "a pass " << a.a_ms << " ms from a slot's end"; break;
    case Kind::StopStart:
      text << "stop, start after " << a.a_ms << " ms" << (a.flag ? " (timed input)" : "");
      break;
    case Kind::Blink: text << "start with a click, stop after " << a.a_ms << " ms"; break;
    case Kind::SignIn: text << "sign-in changes"; break;
  }
  text << " [salt " << a.salt << "]";
  return text.str();
}

std::vector<Action> Generate(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto uniform = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  std::vector<Action> actions;
  const int n = static_cast<int>(uniform(30, 80));
  // The first run's input has times or not.
  actions.push_back(Action{Kind::StopStart, 0, 0, 0, uniform(0, 1) == 1, 0});
  for (int i = 0; i < n; ++i) {
    Action a{Kind::Passes, 0, 0, 0, false, static_cast<uint32_t>(uniform(1, 1u << 30))};
    const int64_t which = uniform(0, 99);
    if (which < 30) {
      a.kind = Kind::Passes;
      a.count = static_cast<int>(uniform(1, 150));
      a.b_ms = uniform(500, 1500);
      a.a_ms = uniform(a.b_ms, 3000);
      a.flag = uniform(0, 3) != 0;
    } else if (which < 38) {
      a.kind = Kind::Drift;
      a.a_ms = uniform(-5000, 5000);
    } else if (which < 46) {
      a.kind = Kind::Step;
      const int64_t span = uniform(0, 1) ? uniform(6, 600) * 1000 : uniform(1, 5 * 60) * 60000;
      a.a_ms = uniform(0, 1) ? span : -span;
    } else if (which < 55) {
      a.kind = Kind::Suspend;
      a.a_ms = uniform(0, 2) ? uniform(2000, 290000) : uniform(301000, 4 * 3600000);
    } else if (which < 62) {
      a.kind = Kind::Stall;
      a.a_ms = uniform(5000, 400000);
      a.flag = uniform(0, 1) == 1;
    } else if (which < 72) {
      a.kind = Kind::Away;
      a.a_ms = uniform(60000, 900000);
    } else if (which < 82) {
      a.kind = Kind::Land;
      a.a_ms = uniform(-3000, 3000);
    } else if (which < 90) {
      a.kind = Kind::StopStart;
      a.a_ms = uniform(0, 3) ? uniform(0, 120000) : uniform(0, 999);
      a.flag = uniform(0, 1) == 1;
    } else if (which < 95) {
      a.kind = Kind::Blink;
      a.a_ms = uniform(0, 999);
    } else {
      a.kind = Kind::SignIn;
    }
    actions.push_back(a);
  }
  return actions;
}

// Replays a walk and checks each run as it ends; returns the first broken rule, or nothing.
class Walk {
 public:
  explicit Walk(const std::vector<Action>& actions)
      : m_actions(actions),
        m_machine(ptime(boost::gregorian::date(2013, 1, 24), hours(10) + minutes(7) +
                                                                 seconds(30))) {}

  std::string Run() {
    for (const Action& action : m_actions) {
      m_rng.seed(action.salt);
      perform(action);
      if (!m_broken.empty()) return m_broken;
    }
    if (m_ledger) stopRun();
    return m_broken;
  }

 private:
  struct Segment {
    time_duration from;
    time_duration offset;
  };
  struct RunLog {
    SignInStamp stamp;
    time_duration start;
    size_t first_record = 0;
    std::vector<Segment> segments;
    int steps = 0;
    double drift = 0;  // seconds the wall clock drifted, either way
    time_duration last_input;  // the last pass that read input
  };

  int64_t draw(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(m_rng);
  }

  void perform(const Action& a) {
    switch (a.kind) {
      case Kind::Passes:
        for (int i = 0; i < a.count && m_broken.empty(); ++i) {
          const time_duration pace = milliseconds(draw(a.b_ms, a.a_ms));
          pass(pace, a.flag ? 90 : 15);
        }
        break;
      case Kind::Drift:
      case Kind::Step: step(milliseconds(a.a_ms)); break;
      case Kind::Suspend:
        m_machine.boot += milliseconds(a.a_ms);
        pass(milliseconds(draw(0, 1000)), 50);
        break;
      case Kind::Stall: {
        const time_duration end = m_machine.boot + milliseconds(a.a_ms);
        if (a.flag && m_ledger) {
          for (time_duration at = m_machine.boot + milliseconds(draw(0, 999)); at < end;
               at += seconds(1)) {
            inputAt(at, draw(0, 5) == 0, true);
          }
        }
        m_machine.Awake(end - m_machine.boot);
        pass(time_duration(), 0);
        break;
      }
      case Kind::Away: {
        const time_duration end = m_machine.boot + milliseconds(a.a_ms);
        while (m_machine.boot < end && m_broken.empty()) pass(milliseconds(1000), 0);
        pass(milliseconds(1000), 100);
        break;
      }
      case Kind::Land: {
        // Passes a second apart up to a few seconds before the wall clock's next slot end,
        // then one that lands `a_ms` from it.
        const ptime end =
            TrackingLedger::SlotStart(m_machine.Wall(), kInterval) + minutes(kInterval);
        while (m_broken.empty() && end - m_machine.Wall() > seconds(4)) {
          pass(milliseconds(1000), 90);
        }
        const time_duration to = end - m_machine.Wall() + milliseconds(a.a_ms);
        pass(to.is_negative() ? time_duration() : to, 90);
        break;
      }
      case Kind::StopStart:
        if (m_ledger) stopRun();
        m_machine.Awake(milliseconds(a.a_ms));
        startRun(a.flag);
        break;
      case Kind::Blink:
        if (m_ledger) stopRun();
        m_machine.Input(m_machine.boot, true, false);
        if (m_machine.timed) m_inputs.push_back(m_machine.boot);
        startRun(m_machine.timed);
        m_machine.Awake(milliseconds(a.a_ms));
        if (m_ledger) stopRun();
        startRun(m_machine.timed);
        break;
      case Kind::SignIn:
        ++m_signins;
        break;
    }
  }

  void inputAt(const time_duration& at, bool mouse, bool keyboard) {
    m_machine.Input(at, mouse, keyboard);
    if (m_machine.timed) m_inputs.push_back(at);
  }

  void step(const time_duration& by) {
    m_machine.offset += by;
    // The ledger shares out the gap before the pass that sees the step on the clock as it ran
    // before, and so does the reference.
    m_stepped = true;
    m_unseen_step += by;
  }

  // What the next pass sees of the clock's settings since the one before is their sum: a step
  // of the wall clock against the boot clock. Only that sum tells a step from drift, as for
  // the ledger: set back 63 s and forward 58 s between two passes is drift of 5 s.
  void noteSteps() {
    const time_duration net = m_unseen_step;
    m_unseen_step = time_duration();
    if (net > TrackingLedger::kClockStepLimit || net < -TrackingLedger::kClockStepLimit) {
      ++m_run.steps;
    } else {
      m_run.drift += std::abs(static_cast<double>(net.total_milliseconds())) / 1000.0;
    }
  }

  // Awake for `pace` (input in it with `percent` chance), then a pass.
  void pass(const time_duration& pace, int percent) {
    if (m_ledger && draw(0, 99) < percent) {
      const int64_t ms = pace.total_milliseconds();
      inputAt(m_machine.boot + milliseconds(ms > 0 ? draw(0, ms) : 0), draw(0, 1) == 1, true);
    }
    m_machine.Awake(pace);
    if (!m_ledger) {
      m_machine.pending.clear();
      return;
    }
    if (m_stepped) {
      m_run.segments.push_back(Segment{m_machine.boot, m_machine.offset});
      noteSteps();
    }
    m_stepped = false;
    const Platform::ActivityReading reading = m_machine.Read();
    if (!reading.seconds.empty() || reading.mouse || reading.keyboard) noteInput(reading);
    if (m_ledger->Pass(m_machine.Clocks(), reading)) return;
    endRun(true);
    // The user answers after a while; half the time the answer starts a new run.
    m_machine.Awake(milliseconds(draw(0, 60000)));
    if (draw(0, 1) == 1) startRun(m_machine.timed);
  }

  void noteInput(const Platform::ActivityReading&) {
    m_run.last_input = m_machine.boot;
  }

  void startRun(bool timed) {
    m_machine.timed = timed;
    m_run = RunLog();
    m_run.stamp = SignInStamp{"signin-" + std::to_string(m_signins), 100u + m_signins,
                              "http://server-" + std::to_string(m_signins) + "/api/v1"};
    m_run.start = m_machine.boot;
    m_run.last_input = m_machine.boot;
    m_run.first_record = m_sink.queued.size();
    m_run.segments.push_back(Segment{m_machine.boot, m_machine.offset});
    m_sink.questions.clear();
    m_stepped = false;
    m_unseen_step = time_duration();
    m_ledger.reset(new TrackingLedger(m_sink, 42, m_run.stamp, kInterval, kIdleTimeout,
                                      m_machine.Clocks()));
    // The first pass follows at once.
    pass(time_duration(), 0);
  }

  void stopRun() {
    if (m_stepped) noteSteps();  // the stop sees them as a pass would
    m_ledger->Stop(m_machine.Clocks());
    endRun(false);
  }

  void endRun(bool asked) {
    const bool idling = m_ledger->Idling();
    m_ledger.reset();
    check(asked, idling);
  }

  // Where the host tells when input came: the last input before the run's first span without
  // input longer than the idle timeout, and whether there was such a span up to now.
  std::pair<time_duration, bool> lastInputBeforeIdle() const {
    time_duration last = m_run.start;
    for (const time_duration& at : m_inputs) {
      if (at < m_run.start || at > m_machine.boot) continue;
      if ((at - last).total_seconds() > kIdleTimeout) return {last, true};
      last = std::max(last, at);
    }
    return {last, (m_machine.boot - last).total_seconds() > kIdleTimeout};
  }

  void broken(const std::string& what) {
    if (m_broken.empty()) m_broken = what;
  }

  // Seconds of boot time in [from, to) during which the run's wall clock showed a time in the
  // slot [slot_from, slot_to).
  double spentIn(const ptime& slot_from, const ptime& slot_to, const time_duration& run_end) {
    double total = 0;
    for (size_t i = 0; i < m_run.segments.size(); ++i) {
      const time_duration seg_from = m_run.segments[i].from;
      const time_duration seg_to =
          i + 1 < m_run.segments.size() ? m_run.segments[i + 1].from : run_end;
      const time_duration off = m_run.segments[i].offset;
      const time_duration lo = std::max(seg_from, (slot_from - kEpoch) - off);
      const time_duration hi = std::min(seg_to, (slot_to - kEpoch) - off);
      if (hi > lo) total += static_cast<double>((hi - lo).total_milliseconds()) / 1000.0;
    }
    return total;
  }

  void check(bool asked, bool idling) {
    const time_duration end = m_machine.boot;
    std::ostringstream why;
    long total = 0;
    size_t count = 0;
    for (size_t i = m_run.first_record; i < m_sink.queued.size(); ++i, ++count) {
      const QueuedActivity& r = m_sink.queued[i];
      const auto& reading = r.reading;
      total += reading.tracked;
      std::ostringstream record;
      record << "record " << r.start << " t" << reading.tracked << " m" << reading.mouse << " k"
             << reading.keyboard << " o" << reading.overall;
      const ptime slot_end = TrackingLedger::SlotStart(r.start, kInterval) + minutes(kInterval);
      const double spent = spentIn(r.start, slot_end, end);
      if (reading.tracked == 0) broken(record.str() + ": no time");
      if (reading.tracked > 600) broken(record.str() + ": over 600 s");
      if (reading.mouse > reading.tracked || reading.keyboard > reading.tracked ||
          reading.overall > reading.tracked) {
        broken(record.str() + ": a count above tracked");
      }
      // A run keeps one second even when it was stopped before it had a whole one.
      const bool first_second = count == 0 && reading.tracked == 1;
      // Records count whole seconds from a start on a whole second. The README's drift rule:
      // a wall clock set by a few seconds leaves the record running.
      if (reading.tracked > std::ceil(spent + m_run.drift - 1e-9) && !first_second) {
        why << record.str() << ": over the " << spent << " s its run spent in its slot";
        broken(why.str());
      }
      if (r.signin != m_run.stamp.signin || r.account != m_run.stamp.account ||
          r.server != m_run.stamp.server) {
        broken(record.str() + ": under another sign-in");
      }
    }
    if (!m_sink.running.empty()) broken("a running record was left in the spool");
    const double spent = static_cast<double>((end - m_run.start).total_milliseconds()) / 1000.0;
    const double tolerance = static_cast<double>(count) + 1 + m_run.steps + m_run.drift;
    if (asked) {
      if (m_sink.questions.size() != 1) return broken("not one idle question");
      const Question& q = m_sink.questions[0];
      const double period = static_cast<double>((q.stop - q.start).total_seconds());
      const double diff = static_cast<double>(total) + period - spent;
      // Kept, the idle time is records too, one per slot it touches.
      const double pieces = std::floor(period / (kInterval * 60)) + 2;
      if (std::abs(diff) > tolerance + pieces) {
        why << "records " << total << " s and idle " << period << " s against " << spent
            << " s spent";
        return broken(why.str());
      }
      // Idle from one second after the last input, where the host tells when input came.
      if (m_machine.timed) {
        const time_duration last = lastInputBeforeIdle().first;
        const double idle =
            static_cast<double>((end - last).total_milliseconds()) / 1000.0 - 1;
        if (std::abs(idle - period) > 2 + m_run.steps + m_run.drift) {
          why << "idle " << period << " s told, " << idle << " s since the last input";
          return broken(why.str());
        }
      }
      return;
    }
    // Stopped: up to the stop, or after idle time up to one second after the last input.
    if (!m_machine.timed) {
      // The ledger's last input is the pass that read it; a stall's is not known here.
      if (idling || (end - m_run.last_input).total_seconds() > kIdleTimeout) return;
    }
    const auto last = m_machine.timed ? lastInputBeforeIdle()
                                      : std::make_pair(m_run.last_input, false);
    const bool idle = last.second;
    const double upto =
        idle ? static_cast<double>((last.first - m_run.start).total_milliseconds()) / 1000.0 + 1
             : spent;
    if (std::abs(static_cast<double>(total) - std::min(upto, spent)) > tolerance) {
      why << "records " << total << " s against " << upto << " s" << (idle ? " up to idle" : "");
      broken(why.str());
    }
  }

  const std::vector<Action>& m_actions;
  Machine m_machine;
  std::mt19937 m_rng;
  RecordingSink m_sink;
  std::unique_ptr<TrackingLedger> m_ledger;
  RunLog m_run;
  std::vector<time_duration> m_inputs;
  int m_signins = 0;
  bool m_stepped = false;  // the wall clock was set since the last pass
  time_duration m_unseen_step;  // by how much, in all
  std::string m_broken;
};

// The fewest actions of a broken walk that still break it.
std::vector<Action> Shrink(std::vector<Action> actions) {
  for (size_t chunk = actions.size() / 2; chunk >= 1; chunk = chunk > 1 ? chunk / 2 : 0) {
    bool removed = true;
    while (removed) {
      removed = false;
      for (size_t at = 1; at + chunk <= actions.size(); ++at) {  // keeps the first start
        std::vector<Action> fewer(actions);
        fewer.erase(fewer.begin() + static_cast<long>(at),
                    fewer.begin() + static_cast<long>(at + chunk));
        if (!Walk(fewer).Run().empty()) {
          actions.swap(fewer);
          removed = true;
          break;
        }
      }
    }
    if (chunk == 1) break;
  }
  return actions;
}

void ExpectSeedHolds(uint64_t seed) {
  const std::vector<Action> actions = Generate(seed);
  const std::string broken = Walk(actions).Run();
  if (broken.empty()) return;
  const std::vector<Action> fewest = Shrink(actions);
  std::ostringstream text;
  text << "seed " << seed << " broken: " << broken << "\nshrunk to " << fewest.size()
       << " actions (" << Walk(fewest).Run() << "):\n";
  for (const Action& a : fewest) text << "  " << Describe(a) << "\n";
  ADD_FAILURE() << text.str();
}

// Seeds that once broke a rule, kept as fixed cases: a clock set before the first pass (2, 7),
// a run astride a slot's end stopped without a whole second in either slot (1948, 2464),
// records started within a second that the walk's reference once measured from the second's
// start (1226, 1673, 1936), two settings of the clock between passes that add up to drift,
// which the reference once took for two steps (108349), and a run whose time up to its last
// input lay astride a slot's end without a whole second on either side, which idle time then
// left without any record (155563).
const uint64_t kFoundBroken[] = {2, 7, 1226, 1673, 1936, 1948, 2464, 108349, 155563};

// The walks pass millions of times: their records would drown the test's output.
class TrackingLedgerWalk : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VANTRELL_WALK_LOG")) Log::SetLevel(Log::Error);
  }
  void TearDown() override { Log::SetLevel(m_level); }

 private:
  const Log::Severity m_level =
      Log::IsEnabled(Log::Debug) ? Log::Debug : Log::IsEnabled(Log::Info) ? Log::Info : Log::Error;
};

TEST_F(TrackingLedgerWalk, SeedsFoundBrokenHold) {
  for (const uint64_t seed : kFoundBroken) ExpectSeedHolds(seed);
}

TEST_F(TrackingLedgerWalk, RunsShareOutTheTimeTheySpent) {
  for (uint64_t seed = 1; seed <= 200; ++seed) ExpectSeedHolds(seed);
  const char* more = std::getenv("VANTRELL_WALK_SEEDS");
  if (!more) return;
  const char* first = std::getenv("VANTRELL_WALK_FIRST");
  const uint64_t from = first ? std::strtoull(first, nullptr, 10) : 1000;
  const uint64_t n = std::strtoull(more, nullptr, 10);
  for (uint64_t seed = from; seed < from + n; ++seed) ExpectSeedHolds(seed);
}

}  // namespace
