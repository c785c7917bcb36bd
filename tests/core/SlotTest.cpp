// Time slots and screenshot moments: the worked example with the default-seeded generator,
// the boundaries, the two-minute rule and an interval that does not divide the hour.
#include <gtest/gtest.h>

#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakePlatform.hpp"

namespace {

using boost::posix_time::ptime;
using coretest::T;
using Peer = Vantrell::BackendTestPeer;

class Slots : public testing::Test {
 protected:
  std::unique_ptr<Vantrell::Backend> Fresh() { return Peer::Create(platform); }
  ptime ScreenNext(Vantrell::Backend& b, const ptime& now, int interval = 10) {
    ptime slot, next;
    Peer::CalculateScreenSlot(b, now, interval, slot, next);
    return next;
  }
  coretest::TempFolder folder;
  std::shared_ptr<Testing::FakePlatform> platform =
      std::make_shared<Testing::FakePlatform>(folder.path);
};

TEST_F(Slots, WorkedExampleFromAFreshBackEnd) {
  auto backend = Fresh();
  coretest::LogCapture log;
  const ptime now = T("2013-01-24 10:07:30");
  EXPECT_EQ(T("2013-01-24 10:00:00"), Peer::TimeSlotForTime(*backend, now, 10));

  ptime start, next;
  Peer::CalculateActivitySlot(*backend, now, 10, start, next, true);
  EXPECT_EQ(now, start);
  EXPECT_EQ(T("2013-01-24 10:10:00"), next);
  Peer::CalculateActivitySlot(*backend, now, 10, start, next, false);
  EXPECT_EQ(T("2013-01-24 10:00:00"), start);

  ptime slot;
  Peer::CalculateScreenSlot(*backend, now, 10, slot, next);
  EXPECT_EQ(T("2013-01-24 10:00:00"), slot);
  EXPECT_EQ(T("2013-01-24 10:09:28"), next);
  Peer::CalculateScreenSlot(*backend, T("2013-01-24 10:10:00"), 10, slot, next);
  EXPECT_EQ(T("2013-01-24 10:10:00"), slot);
  EXPECT_EQ(T("2013-01-24 10:11:54"), next);
  Peer::CalculateScreenSlot(*backend, T("2013-01-24 10:20:00"), 10, slot, next);
  EXPECT_EQ(T("2013-01-24 10:28:26"), next);

  const std::vector<std::string> fuzz{"Random Fuzz: 1.97209", "Random Fuzz: 1.90155",
                                      "Random Fuzz: 8.44923"};
  EXPECT_EQ(fuzz, log.Texts("Random Fuzz: "));
  EXPECT_EQ(2u, log.Count("Calculating Activity Start based on 2013-Jan-24 10:07:30"));
  EXPECT_EQ(1u, log.Count("Calculating Screenshot Slot based on 2013-Jan-24 10:07:30"));
}

TEST_F(Slots, SlotStartsAndEnds) {
  auto backend = Fresh();
  struct Case {
    const char* now;
    int interval;
    const char* slot;
    const char* activity_next;
  };
  const Case cases[] = {
      {"2013-01-24 10:10:00", 10, "2013-01-24 10:10:00", "2013-01-24 10:20:00"},
      {"2013-01-24 10:09:59", 10, "2013-01-24 10:00:00", "2013-01-24 10:10:00"},
      {"2013-01-24 10:59:59", 10, "2013-01-24 10:50:00", "2013-01-24 11:00:00"},
      {"2013-01-24 10:58:20", 7, "2013-01-24 10:56:00", "2013-01-24 11:03:00"},
      {"2013-01-24 11:01:00", 7, "2013-01-24 11:00:00", "2013-01-24 11:07:00"},
      {"2013-01-24 10:30:00", 90, "2013-01-24 10:00:00", "2013-01-24 11:30:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(T(c.slot), Peer::TimeSlotForTime(*backend, T(c.now), c.interval));
    ptime start, next;
    Peer::CalculateActivitySlot(*backend, T(c.now), c.interval, start, next, false);
    EXPECT_EQ(T(c.slot), start);
    EXPECT_EQ(T(c.activity_next), next);
  }
}

TEST_F(Slots, TwoMinutesOrLessLeftTakesTheFixedMomentWithoutADraw) {
  auto backend = Fresh();
  coretest::LogCapture log;
  EXPECT_EQ(T("2013-01-24 10:09:00"), ScreenNext(*backend, T("2013-01-24 10:08:59")));
  EXPECT_EQ(T("2013-01-24 10:09:00"), ScreenNext(*backend, T("2013-01-24 10:09:30")));
  EXPECT_EQ(2u, log.Count("No Time remaining, fixed time"));
  // Nothing was drawn: the first output of the generator is still the next one.
  EXPECT_EQ(T("2013-01-24 10:09:28"), ScreenNext(*backend, T("2013-01-24 10:07:30")));
}

TEST_F(Slots, LateInAMinuteTheMomentCanPassTheSlotEnd) {
  auto backend = Fresh();
  // Three minutes counted from the start of minute 7; the first draw's 118 seconds are
  // counted from 10:07:59.
  EXPECT_EQ(T("2013-01-24 10:09:57"), ScreenNext(*backend, T("2013-01-24 10:07:59")));
  for (int i = 0; i < 500; ++i) {
    EXPECT_LE(ScreenNext(*backend, T("2013-01-24 10:07:59")), T("2013-01-24 10:10:13"));
  }
}

TEST_F(Slots, FromASlotStartMomentsFallBetween45SecondsAnd9Minutes14) {
  auto backend = Fresh();
  for (int i = 0; i < 2000; ++i) {
    const ptime next = ScreenNext(*backend, T("2013-01-24 10:00:00"));
    ASSERT_GE(next, T("2013-01-24 10:00:45"));
    ASSERT_LE(next, T("2013-01-24 10:09:14"));
  }
}

// The tests' platform seeds every back end alike, so that the worked timelines replay.
TEST_F(Slots, TheTestSeedGivesEveryFreshBackEndTheSameSequence) {
  auto first = Fresh();
  auto second = Fresh();
  for (int i = 0; i < 20; ++i) {
    const ptime now = T("2013-01-24 10:01:17") + boost::posix_time::minutes(10 * i);
    ASSERT_EQ(ScreenNext(*first, now), ScreenNext(*second, now));
  }
}

// Seeded from the system's entropy, no start's moments can be known from another's, and
// clients started in the same slot do not capture in the same second of every later slot.
TEST_F(Slots, EachStartWithThePlatformsEntropyDrawsItsOwnMoments) {
  platform->SetMomentSeed(std::nullopt);
  auto first = Fresh();
  auto second = Fresh();
  platform->SetMomentSeed(boost::random::mt19937::default_seed);
  auto fixed = Fresh();
  size_t same = 0, as_fixed = 0;
  for (int i = 0; i < 20; ++i) {
    const ptime now = T("2013-01-24 10:00:00") + boost::posix_time::minutes(10 * i);
    const ptime mine = ScreenNext(*first, now);
    same += mine == ScreenNext(*second, now);
    as_fixed += mine == ScreenNext(*fixed, now);
  }
  // Moments fall on one of 500 seconds: a few may agree by chance, not most.
  EXPECT_LT(same, 5u);
  EXPECT_LT(as_fixed, 5u);
}

}  // namespace
