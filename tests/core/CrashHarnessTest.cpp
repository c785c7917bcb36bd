// Back ends killed at random moments while they queue items under two accounts, some while
// uploads fail, then started against healthy servers: every item queued reaches its own
// account's server, at least once, and no screenshot file is left behind. Some rounds track
// instead, on a clock run fast: each kill loses at most a minute of tracked time.
#include "tests/core/CrashHarness.hpp"

namespace {

TEST(CrashHarness, KilledBackEndsLoseNothingAndMixUpNoAccounts) {
  crashharness::HarnessOptions options;
  options.rounds = 20;
  options.track_every = 5;
  const crashharness::HarnessResult result =
      crashharness::RunHarness(VANTRELL_CRASH_RUNNER, options);
  crashharness::ExpectNothingLostOrMixedUp(result);
}

}  // namespace
