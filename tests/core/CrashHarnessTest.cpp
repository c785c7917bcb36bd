// Back ends killed at random moments while they queue items under two accounts, some while
// uploads fail, then started against healthy servers: every item queued reaches its own
// account's server, at least once, and no screenshot file is left behind.
#include "tests/core/CrashHarness.hpp"

namespace {

TEST(CrashHarness, KilledBackEndsLoseNothingAndMixUpNoAccounts) {
  const crashharness::HarnessResult result = crashharness::RunHarness(20);
  EXPECT_GT(result.queued[0], 0u);
  EXPECT_GT(result.queued[1], 0u);
  EXPECT_EQ(0u, result.lost);
  EXPECT_EQ(0u, result.wrong_account);
  EXPECT_EQ(0u, result.leftover_files);
}

}  // namespace
