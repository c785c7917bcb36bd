// The four per-second counters of one activity record.
#pragma once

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
  void Track(bool mouse, bool keyboard) {
    ++m_Reading.tracked;
    if (keyboard) ++m_Reading.keyboard;
    if (mouse) ++m_Reading.mouse;
    if (mouse || keyboard) ++m_Reading.overall;
  }
  Reading Get() const { return m_Reading; }
  void Reset() { m_Reading = Reading(); }

  Reading m_Reading;
};

}  // namespace Vantrell
