// The seconds in which input came, by the display server's own event times, kept until a
// reader asks for them and then aged at the server's present moment. Plain bookkeeping: the
// times are the server's 32-bit milliseconds, which wrap every 49.7 days.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Host {

// A second in which input came.
struct InputSecond {
  uint32_t ageMs = 0;  // from the latest input of that second to the reading
  bool mouse = false;
  bool keyboard = false;
};

class InputSeconds {
 public:
  // Only the last hour of input is kept, one entry per second that had input. A process held
  // for longer (a virtual machine paused for an afternoon) has its older input left out, so the
  // gap before the input kept ends in the idle question, where the user decides about it as
  // about any idle time, instead of the memory growing with the length of the stop. An hour is
  // six slots and many idle time-outs, and its 3,600 entries take under 100 KB.
  static constexpr uint32_t KEPT_MS = 3600u * 1000u;
  static constexpr size_t MAX_SECONDS = KEPT_MS / 1000u + 1u;

  // Input at server time `time` that the process read at `readMs`, milliseconds on a local
  // clock that counts suspends (the boot clock), so that input read long ago is never aged
  // across a wrap of the server's clock.
  void Add(uint32_t time, bool mouse, bool keyboard, int64_t readMs);
  // Input whose time the server did not tell (a pointer found moved): it counts for the
  // second of the reading.
  void AddUntimed(bool mouse, bool keyboard) {
    m_untimedMouse = m_untimedMouse || mouse;
    m_untimedKeyboard = m_untimedKeyboard || keyboard;
  }

  // Whether Take needs the server's present time (there is timed input to age).
  bool NeedsServerTime() const { return !m_marks.empty(); }
  // The server time of the newest input kept.
  std::optional<uint32_t> NewestTime() const {
    if (m_marks.empty()) return std::nullopt;
    return m_marks.back().latest;
  }
  bool Empty() const { return m_marks.empty() && !m_untimedMouse && !m_untimedKeyboard; }

  // Every second kept, newest first, aged at server time `now`, which the server told at
  // `nowMs` on the local clock of Add; forgets them. Input stamped after `now` (a server whose
  // devices run ahead of its clock) is of age 0.
  std::vector<InputSecond> Take(uint32_t now, int64_t nowMs);
  void Clear();

  size_t Size() const { return m_marks.size(); }

 private:
  struct Mark {
    uint32_t second = 0;  // the server's time / 1000
    uint32_t latest = 0;  // the latest input of that second
    int64_t readMs = 0;   // when the latest of it was read
    bool mouse = false;
    bool keyboard = false;
  };

  void ForgetReadBefore(int64_t readMs);

  std::deque<Mark> m_marks;  // oldest first
  bool m_untimedMouse = false;
  bool m_untimedKeyboard = false;
};

}  // namespace Host
