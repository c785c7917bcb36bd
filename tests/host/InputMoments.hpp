// Input made at known moments through XTEST, and the check that a late reading places it in
// those moments' seconds: ages from the reading within a tolerance, keyboard and mouse told
// apart, nothing for a second without input.
#pragma once

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "XServerFixture.hpp"

namespace TestX {

using SteadyTime = std::chrono::steady_clock::time_point;

struct InputMoment {
  SteadyTime at;
  bool mouse = false;
  bool keyboard = false;
};

// One second of a reading, as the host or the platform gives it.
struct AgedInput {
  uint32_t ageMs = 0;
  bool mouse = false;
  bool keyboard = false;
};

// A key tap, a click or both, at the moment halfway through the XTEST calls (each returns
// once the server has processed it).
inline InputMoment MakeInput(XServer& server, bool mouse, bool keyboard) {
  const SteadyTime before = std::chrono::steady_clock::now();
  if (keyboard) server.TapKey("a");
  if (mouse) server.Click(1);
  const SteadyTime after = std::chrono::steady_clock::now();
  return {before + (after - before) / 2, mouse, keyboard};
}

// Makes the input of `script` ({milliseconds after `start`, mouse, keyboard}) at its moments.
struct TimedInput {
  int atMs;
  bool mouse;
  bool keyboard;
};
// Keys, clicks and both over seven seconds, far enough apart for the tolerance to tell them
// apart, with seconds between them that had no input.
inline const std::vector<TimedInput> kInputOverSevenSeconds = {
    {300, false, true}, {1'700, true, false}, {3'100, true, true}, {5'400, false, true},
    {6'800, true, false}};
inline std::vector<InputMoment> MakeInputs(XServer& server, SteadyTime start,
                                           const std::vector<TimedInput>& script) {
  std::vector<InputMoment> moments;
  for (const TimedInput& input : script) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(input.atMs));
    moments.push_back(MakeInput(server, input.mouse, input.keyboard));
  }
  return moments;
}

inline std::string Describe(const std::vector<AgedInput>& seconds) {
  std::ostringstream out;
  for (const AgedInput& s : seconds)
    out << " {" << s.ageMs << " ms" << (s.mouse ? " mouse" : "") << (s.keyboard ? " keyboard" : "")
        << "}";
  return seconds.empty() ? " none" : out.str();
}

// Whether `seconds`, read at `readAt`, are exactly the moments' input: newest first, each
// entry within `toleranceMs` of a moment's age with no device that moment did not use, and
// each moment's devices found among the entries near its age. A tap that straddles a second
// of the server's clock may show as two entries of the same moment.
inline testing::AssertionResult PlacedAtTheirMoments(const std::vector<AgedInput>& seconds,
                                                     SteadyTime readAt,
                                                     const std::vector<InputMoment>& moments,
                                                     int toleranceMs = 600) {
  auto expectedAge = [&](const InputMoment& m) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(readAt - m.at).count();
  };
  auto near = [&](const AgedInput& s, const InputMoment& m) {
    const long long diff = static_cast<long long>(s.ageMs) - expectedAge(m);
    return diff >= -toleranceMs && diff <= toleranceMs;
  };
  std::ostringstream expected;
  for (auto m = moments.rbegin(); m != moments.rend(); ++m)
    expected << " {" << expectedAge(*m) << " ms" << (m->mouse ? " mouse" : "")
             << (m->keyboard ? " keyboard" : "") << "}";
  const std::string context = "\n  read:    " + Describe(seconds) + "\n  expected:" + expected.str();

  for (size_t i = 1; i < seconds.size(); ++i) {
    if (seconds[i].ageMs <= seconds[i - 1].ageMs)
      return testing::AssertionFailure() << "not newest first" << context;
  }
  for (const AgedInput& s : seconds) {
    bool placed = false;
    for (const InputMoment& m : moments) {
      if (near(s, m) && (!s.mouse || m.mouse) && (!s.keyboard || m.keyboard)) placed = true;
    }
    if (!placed)
      return testing::AssertionFailure()
             << "an entry of " << s.ageMs << " ms is at no moment of that input" << context;
  }
  for (const InputMoment& m : moments) {
    bool mouse = false;
    bool keyboard = false;
    for (const AgedInput& s : seconds) {
      if (!near(s, m)) continue;
      mouse = mouse || s.mouse;
      keyboard = keyboard || s.keyboard;
    }
    if (mouse != m.mouse || keyboard != m.keyboard)
      return testing::AssertionFailure()
             << "the input " << expectedAge(m) << " ms before the reading is missing or wrong"
             << context;
  }
  return testing::AssertionSuccess();
}

}  // namespace TestX
