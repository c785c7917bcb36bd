// The four per-second counters of one activity record.
#pragma once

#include <limits>

namespace Vantrell {

template <typename Counter>
class Activity {
 public:
  struct Reading {
    Counter tracked = 0;
    Counter mouse = 0;
    Counter keyboard = 0;
    Counter overall = 0;
  };

  // One sampled second.
  void Track(bool mouse, bool keyboard) { Track(mouse, keyboard, 1, 1); }
  // A sample that stands for `seconds` (none for a sample that came early, several for one
  // that came late), of which `input_seconds` count for its input flags. Counters stop at
  // their limit rather than wrap.
  void Track(bool mouse, bool keyboard, unsigned long seconds, unsigned long input_seconds) {
    Add(m_Reading.tracked, seconds);
    if (keyboard) Add(m_Reading.keyboard, input_seconds);
    if (mouse) Add(m_Reading.mouse, input_seconds);
    if (mouse || keyboard) Add(m_Reading.overall, input_seconds);
  }
  Reading Get() const { return m_Reading; }
  void Reset() { m_Reading = Reading(); }

  Reading m_Reading;

 private:
  static void Add(Counter& counter, unsigned long seconds) {
    const unsigned long room = std::numeric_limits<Counter>::max() - counter;
    counter = static_cast<Counter>(counter + (seconds < room ? seconds : room));
  }
};

}  // namespace Vantrell
