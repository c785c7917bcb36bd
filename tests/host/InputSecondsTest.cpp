// The seconds of input by the server's event times: one entry per second, newest first, aged
// at the reading across a wrap of the server's 32-bit clock, and the hour that is kept.
#include "platforms/host/InputSeconds.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using Host::InputSecond;
using Host::InputSeconds;

constexpr uint32_t kWrap = 0xffffffffu;  // the server's last millisecond before 0

struct Input {
  uint32_t time;
  bool mouse;
  bool keyboard;
  int64_t readMs = 1000;
};

struct Entry {
  uint32_t age;
  bool mouse;
  bool keyboard;
  bool operator==(const Entry& o) const {
    return age == o.age && mouse == o.mouse && keyboard == o.keyboard;
  }
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.age << " ms" << (e.mouse ? " mouse" : "") << (e.keyboard ? " keyboard" : "")
             << "}";
}

std::vector<Entry> Entries(const std::vector<InputSecond>& seconds) {
  std::vector<Entry> entries;
  for (const InputSecond& s : seconds) entries.push_back({s.ageMs, s.mouse, s.keyboard});
  return entries;
}

struct Case {
  const char* name;
  std::vector<Input> inputs;
  bool untimedMouse;
  uint32_t now;
  int64_t nowMs;
  std::vector<Entry> expected;
};

TEST(InputSeconds, AgesEachSecondFromItsLatestInput) {
  const Case cases[] = {
      {"one entry per second, devices merged, newest first",
       {{10'100, false, true}, {10'900, true, false}, {12'050, false, true}, {12'400, false, true}},
       false, 15'000, 5000,
       {{2'600, false, true}, {4'100, true, true}}},
      {"a second without input has no entry",
       {{20'500, true, false}, {27'200, false, true}}, false, 30'000, 5000,
       {{2'800, false, true}, {9'500, true, false}}},
      {"across the server clock's wrap",
       {{kWrap - 1'500, false, true}, {kWrap - 10, true, false}, {300, false, true}}, false, 1'000,
       5000,
       {{700, false, true}, {1'011, true, false}, {2'501, false, true}}},
      {"input stamped after the reading is of age 0, in one entry",
       {{50'000, false, true}, {50'400, false, true}, {51'700, true, false}}, false, 50'100, 5000,
       {{0, true, true}}},
      {"an event out of order joins its own second",
       {{40'100, false, true}, {42'300, true, false}, {40'800, true, false}, {41'500, false, true}},
       false, 43'000, 5000,
       {{700, true, false}, {1'500, false, true}, {2'200, true, true}}},
      {"a moved pointer without a time joins the present second",
       {{60'500, false, true}}, true, 61'000, 5000, {{500, true, true}}},
      {"... or makes it when the newest input is older",
       {{60'500, false, true}}, true, 63'000, 5000, {{0, true, false}, {2'500, false, true}}},
      {"older than the hour kept: left out",
       {{1'000, true, false}, {3'700'000, false, true}}, false, 3'702'000, 5000,
       {{2'000, false, true}}},
      // The server's clock came round once while the input waited: by its time alone the key
      // is 5 ms old; the boot clock says it was read 50 days ago.
      {"read longer ago than the hour, whatever the wrapped age says",
       {{100'000, false, true, 1000}}, false, 100'005, 1000 + 50LL * 24 * 3600 * 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputSeconds seconds;
    for (const Input& in : c.inputs) seconds.Add(in.time, in.mouse, in.keyboard, in.readMs);
    if (c.untimedMouse) seconds.AddUntimed(true, false);
    EXPECT_EQ(Entries(seconds.Take(c.now, c.nowMs)), c.expected);
    EXPECT_TRUE(seconds.Empty()) << "Take forgets what it handed over";
    EXPECT_TRUE(seconds.Take(c.now, c.nowMs).empty());
  }
}

// A process stopped for hours with input all along reads a second for every one of them: the
// newest hour is kept, at one entry per second, and the memory stays bounded.
TEST(InputSeconds, KeepsTheNewestHourOfSecondsAtMost) {
  InputSeconds seconds;
  // The server's clock wraps in the newest hour; 2^32 is 296 past a whole second, so the
  // seconds after the wrap line up with the ones before.
  constexpr uint32_t kStart = 0u - 9'000'000u;
  constexpr uint32_t kSeconds = 3 * 3600;
  for (uint32_t i = 0; i < kSeconds; ++i) {
    seconds.Add(kStart + i * 1000u, true, false, 2000);
    seconds.Add(kStart + i * 1000u + 400u, false, true, 2000);  // the same second
    ASSERT_LE(seconds.Size(), InputSeconds::MAX_SECONDS);
  }
  const uint32_t now = kStart + kSeconds * 1000u;
  const std::vector<InputSecond> taken = seconds.Take(now, 2000);
  ASSERT_EQ(taken.size(), InputSeconds::KEPT_MS / 1000u);
  EXPECT_EQ(taken.front().ageMs, 600u);
  EXPECT_EQ(taken.back().ageMs, InputSeconds::KEPT_MS - 400u);
  for (size_t i = 0; i < taken.size(); ++i) {
    ASSERT_TRUE(taken[i].mouse && taken[i].keyboard) << i;
    if (i > 0) {
      ASSERT_EQ(taken[i].ageMs - taken[i - 1].ageMs, 1000u) << i;
    }
  }
}

}  // namespace
