// Fifty tracking back ends killed at random moments, each started again on the same folder:
// the tracked seconds every kill lost (at most a minute), per round and at most. Minutes
// long, so it runs by hand (ctest -L long), not in CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "tests/core/CoreTestSupport.hpp"
#include "tests/core/CrashHarness.hpp"

namespace {

namespace fs = boost::filesystem;

// Fifty tracking rounds, each on a random account and killed 0.5 to 4 s in, share one application
// folder and journal, so each start picks up what earlier kills left; two drain runs then deliver
// whatever waits before the losses are settled.
TEST(CrashTrackingLong, EveryKillLosesAtMostAMinuteOfTrackedTime) {
  coretest::TempFolder temp;
  const fs::path folder = temp.path / "app";
  const fs::path journal = temp.path / "journal";
  Testing::FakeApiServer a(coretest::kClientToken, coretest::kClientSecret,
                           coretest::CrashAccount(1, "a"));
  Testing::FakeApiServer b(coretest::kClientToken, coretest::kClientSecret,
                           coretest::CrashAccount(2, "b"));
  fs::create_directories(temp.path / "a");
  fs::create_directories(temp.path / "b");
  // Each installation file lies in its own folder and names its own server; a runner receives one
  // through VANTRELL_INSTALLATION per run, so the test process clears the variable afterwards.
  const fs::path install_a = coretest::WriteInstallation(temp.path / "a", a.BaseUrl());
  const fs::path install_b = coretest::WriteInstallation(temp.path / "b", b.BaseUrl());
  ::unsetenv("VANTRELL_INSTALLATION");

  std::map<uint32_t, std::map<std::string, long>> tracked;
  // Requests are folded into `tracked` after every run and then cleared, so a record sent again by
  // a later start overwrites its seconds rather than adding them.
  auto collect = [&] {
    coretest::CollectTracked(a, tracked[1]);
    coretest::CollectTracked(b, tracked[2]);
    a.ClearRequests();
    b.ClearRequests();
  };
  std::mt19937 random(std::random_device{}());
  const int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    const bool use_a = std::uniform_int_distribution<int>(0, 1)(random) == 0;
    const std::chrono::milliseconds life(std::uniform_int_distribution<int>(500, 4000)(random));
    coretest::RunCrashRunner(VANTRELL_CRASH_RUNNER, folder, journal, use_a ? install_a : install_b,
                             use_a ? "token-a" : "token-b", round, "track", &life);
    collect();
  }
  EXPECT_EQ(0, coretest::RunCrashRunner(VANTRELL_CRASH_RUNNER, folder, journal, install_a,
                                        "token-a", rounds, "drain", nullptr));
  EXPECT_EQ(0, coretest::RunCrashRunner(VANTRELL_CRASH_RUNNER, folder, journal, install_b,
                                        "token-b", rounds + 1, "drain", nullptr));
  collect();

  std::vector<long> lost;
  long total_tracked = 0;
  for (int round = 0; round < rounds; ++round) {
    // Rounds killed before the sign-in finished left no note and are skipped; Lost is passed + 1 -
    // received, e.g. a note of 120 s with 100 s accepted loses 21.
    coretest::TrackRound result = coretest::ReadTrackRound(journal, round);
    if (!result.tracked) continue;
    coretest::SettleTrackRound(result, tracked);
    std::printf("round %2d account %u: %6ld s tracked, %3ld s lost\n", round, result.account,
                result.passed + 1, result.Lost());
    EXPECT_LE(result.Lost(), 60) << "round " << round;
    // A loss of -1 (one second more accepted than the last noted pass covers) passes; anything
    // lower means seconds counted twice.
    EXPECT_GE(result.Lost(), -1) << "round " << round << " counted twice";
    EXPECT_EQ(0, result.elsewhere) << "round " << round << " sent to the other account";
    lost.push_back(result.Lost());
    total_tracked += result.passed + 1;
  }
  // At least four rounds in five must reach tracking: with 50 rounds, 40 notes.
  ASSERT_GE(lost.size(), static_cast<size_t>(rounds) * 4 / 5);
  long sum = 0;
  for (long seconds : lost) sum += seconds;
  std::printf("%zu kills, %ld s tracked in all: lost per kill %ld s at most, %.1f s on average\n",
              lost.size(), total_tracked, *std::max_element(lost.begin(), lost.end()),
              static_cast<double>(sum) / static_cast<double>(lost.size()));
}

}  // namespace
