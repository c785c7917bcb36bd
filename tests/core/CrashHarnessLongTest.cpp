// The crash harness at length: 50 killed rounds, reporting the items lost and the items sent
// to the wrong account. Minutes long, so it runs only with VANTRELL_LONG_TESTS=1 (and carries
// the label "long" for ctest -LE long).
#include <cstdlib>

#include "tests/core/CrashHarness.hpp"

namespace {

TEST(CrashHarnessLong, FiftyKilledRoundsLoseNothingAndMixUpNoAccounts) {
  const char* const wanted = std::getenv("VANTRELL_LONG_TESTS");
  if (wanted == nullptr || std::string(wanted) != "1") {
    GTEST_SKIP() << "long run: set VANTRELL_LONG_TESTS=1 to run it";
  }
  const crashharness::HarnessResult result = crashharness::RunHarness(50);
  EXPECT_GT(result.queued[0], 0u);
  EXPECT_GT(result.queued[1], 0u);
  EXPECT_EQ(0u, result.lost);
  EXPECT_EQ(0u, result.wrong_account);
  EXPECT_EQ(0u, result.leftover_files);
}

}  // namespace
