// The seconds of input by the server's event times: kept in time order, merged per second,
// aged with wrapping arithmetic on the server's 32-bit clock.
#include "platforms/host/InputSeconds.hpp"

namespace Host {
namespace {

// Whether server time `a` comes after `b`. Wrapping arithmetic holds while the two are less
// than 24.8 days apart, which keeping one hour guarantees.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

void InputSeconds::ForgetReadBefore(int64_t readMs) {
  while (!m_marks.empty() && m_marks.front().readMs < readMs) m_marks.pop_front();
}

void InputSeconds::Add(uint32_t time, bool mouse, bool keyboard, int64_t readMs) {
  // Seconds read more than an hour ago are of no use any more; marks follow the server's
  // time, so the oldest are at the front. Take filters exactly.
  ForgetReadBefore(readMs - static_cast<int64_t>(KEPT_MS));
  const uint32_t second = time / 1000u;
  // Events come in time order, so this finds the newest mark at once, and a mouse sending a
  // thousand events a second costs one comparison each.
  size_t at = m_marks.size();
  while (at > 0) {
    Mark& before = m_marks[at - 1];
    if (before.second == second) {
      if (After(time, before.latest)) before.latest = time;
      if (readMs > before.readMs) before.readMs = readMs;
      before.mouse = before.mouse || mouse;
      before.keyboard = before.keyboard || keyboard;
      return;
    }
    if (After(time, before.latest)) break;
    --at;
  }
  if (m_marks.size() >= MAX_SECONDS) {
    if (at == 0) return;  // older than every second kept
    m_marks.pop_front();
    --at;
  }
  m_marks.insert(m_marks.begin() + static_cast<std::ptrdiff_t>(at),
                 Mark{second, time, readMs, mouse, keyboard});
}

std::vector<InputSecond> InputSeconds::Take(uint32_t now, int64_t nowMs) {
  std::vector<InputSecond> seconds;
  seconds.reserve(m_marks.size() + 1);
  for (auto mark = m_marks.rbegin(); mark != m_marks.rend(); ++mark) {
    // Read over an hour ago: the server's clock may have wrapped since, so its age is not
    // known, and it is older than what is kept anyway.
    if (nowMs - mark->readMs > static_cast<int64_t>(KEPT_MS)) continue;
    const uint32_t age = After(mark->latest, now) ? 0u : now - mark->latest;
    if (age > KEPT_MS) continue;
    if (!seconds.empty() && seconds.back().ageMs == age) {
      seconds.back().mouse = seconds.back().mouse || mark->mouse;
      seconds.back().keyboard = seconds.back().keyboard || mark->keyboard;
      continue;
    }
    seconds.push_back(InputSecond{age, mark->mouse, mark->keyboard});
  }
  if (m_untimedMouse || m_untimedKeyboard) {
    if (seconds.empty() || seconds.front().ageMs >= 1000u)
      seconds.insert(seconds.begin(), InputSecond{0u, false, false});
    seconds.front().mouse = seconds.front().mouse || m_untimedMouse;
    seconds.front().keyboard = seconds.front().keyboard || m_untimedKeyboard;
  }
  Clear();
  return seconds;
}

void InputSeconds::Clear() {
  m_marks.clear();
  m_untimedMouse = false;
  m_untimedKeyboard = false;
}

}  // namespace Host
