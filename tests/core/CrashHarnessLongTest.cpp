// The crash harness at length: 50 killed rounds, every second one tracking, reporting the
// items lost, the items sent to the wrong account and the tracked seconds each kill lost.
// Minutes long, so it runs only with VANTRELL_LONG_TESTS=1 (and carries the label "long"
// for ctest -LE long).
#include <cstdlib>

#include "tests/core/CrashHarness.hpp"

namespace {

TEST(CrashHarnessLong, FiftyKilledRoundsLoseNothingMixUpNoAccountsAndLoseAtMostAMinute) {
  const char* const wanted = std::getenv("VANTRELL_LONG_TESTS");
  if (wanted == nullptr || std::string(wanted) != "1") {
    GTEST_SKIP() << "long run: set VANTRELL_LONG_TESTS=1 to run it";
  }
  crashharness::HarnessOptions options;
  options.rounds = 50;
  options.track_every = 2;
  options.track_life_max_ms = 4000;
  const crashharness::HarnessResult result =
      crashharness::RunHarness(VANTRELL_CRASH_RUNNER, options);
  crashharness::ExpectNothingLostOrMixedUp(result);
  ASSERT_GE(result.lost_per_kill.size(), result.track_rounds * 4 / 5);
}

}  // namespace
