// Back ends killed at random moments while they queue items under two accounts, some while
// uploads fail, then started against healthy servers: every item queued reaches its own
// account's server, at least once, and no screenshot file is left behind. Some rounds track
// instead, on a clock run fast: each kill loses at most a minute of tracked time.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "tests/core/CoreTestSupport.hpp"
#include "tests/core/CrashHarness.hpp"
#include "tests/support/FakeApiServer.hpp"

namespace {

namespace fs = boost::filesystem;

// What a server received, in the journal's form without the account.
std::set<std::string> Received(const Testing::FakeApiServer& server) {
  std::set<std::string> got;
  for (const auto& request : server.Requests()) {
    if (request.status < 200 || request.status > 299) continue;
    if (request.path == "/api/v1/activities") {
      got.insert("activity " + request.Field("activity[starts_at]"));
    } else if (request.path == "/api/v1/screens" && request.file) {
      got.insert("screen " + request.file->content);
    }
  }
  return got;
}

int RunHelper(const fs::path& folder, const fs::path& journal, const fs::path& installation,
              const std::string& token, int round, const char* mode,
              const std::chrono::milliseconds* life) {
  return coretest::RunCrashRunner(VANTRELL_CRASH_RUNNER, folder, journal, installation, token,
                                  round, mode, life);
}

TEST(CrashHarness, KilledBackEndsLoseNothingAndMixUpNoAccounts) {
  coretest::TempFolder temp;
  const fs::path folder = temp.path / "app";
  const fs::path journal = temp.path / "journal";
  Testing::FakeApiServer a(coretest::kClientToken, coretest::kClientSecret, coretest::CrashAccount(1, "a"));
  Testing::FakeApiServer b(coretest::kClientToken, coretest::kClientSecret, coretest::CrashAccount(2, "b"));
  fs::create_directories(temp.path / "a");
  fs::create_directories(temp.path / "b");
  const fs::path install_a = coretest::WriteInstallation(temp.path / "a", a.BaseUrl());
  const fs::path install_b = coretest::WriteInstallation(temp.path / "b", b.BaseUrl());
  ::unsetenv("VANTRELL_INSTALLATION");

  // What the servers received in rounds where they worked; in a round with uploads failing
  // mid-reply nothing counts as received, though the server may have taken it.
  std::set<std::string> got[2];
  std::map<uint32_t, std::map<std::string, long>> tracked;
  auto collect = [&](bool counts) {
    Testing::FakeApiServer* servers[2] = {&a, &b};
    for (int who = 0; who < 2; ++who) {
      if (counts) {
        const std::set<std::string> now = Received(*servers[who]);
        got[who].insert(now.begin(), now.end());
        coretest::CollectTracked(*servers[who], tracked[who + 1]);
      }
      servers[who]->ClearRequests();
      servers[who]->ClearReplies();
    }
  };
  std::mt19937 random(std::random_device{}());
  const int rounds = 20;
  std::vector<int> track_rounds;
  for (int round = 0; round < rounds; ++round) {
    const bool use_a = std::uniform_int_distribution<int>(0, 1)(random) == 0;
    if (round % 5 == 4) {
      // Killed 0.5 to 2 s in, after the sign-in: from a few minutes to hours of tracking.
      const std::chrono::milliseconds life(std::uniform_int_distribution<int>(500, 2000)(random));
      RunHelper(folder, journal, use_a ? install_a : install_b, use_a ? "token-a" : "token-b",
                round, "track", &life);
      track_rounds.push_back(round);
      collect(true);
      continue;
    }
    const bool failing = std::uniform_int_distribution<int>(0, 3)(random) == 0;
    if (failing) {
      Testing::FakeApiServer::Reply dropped;
      dropped.body = "{\"success\":true}";
      dropped.close_mid_reply = true;
      (use_a ? a : b).SetReply("/activities", dropped);
      (use_a ? a : b).SetReply("/screens", dropped);
    }
    const std::chrono::milliseconds life(std::uniform_int_distribution<int>(300, 1500)(random));
    RunHelper(folder, journal, use_a ? install_a : install_b, use_a ? "token-a" : "token-b",
              round, "run", &life);
    collect(!failing);
  }
  EXPECT_EQ(0, RunHelper(folder, journal, install_a, "token-a", rounds, "drain", nullptr));
  EXPECT_EQ(0, RunHelper(folder, journal, install_b, "token-b", rounds + 1, "drain", nullptr));
  collect(true);

  std::set<std::string> made[2];
  std::ifstream in(journal.string());
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, account, rest;
    words >> kind >> account;
    std::getline(words, rest);
    made[account == "1" ? 0 : 1].insert(kind + rest);
  }
  std::printf("items queued: %zu under one account, %zu under the other\n", made[0].size(), made[1].size());
  EXPECT_GT(made[0].size(), 0u);
  EXPECT_GT(made[1].size(), 0u);
  for (int who = 0; who < 2; ++who) {
    for (const std::string& item : made[who]) {
      EXPECT_EQ(1u, got[who].count(item)) << "missing at its own account: " << item;
      EXPECT_EQ(0u, got[1 - who].count(item)) << "sent to the other account: " << item;
    }
  }
  for (const int round : track_rounds) {
    coretest::TrackRound result = coretest::ReadTrackRound(journal, round);
    if (!result.tracked) continue;  // killed before the sign-in was through
    coretest::SettleTrackRound(result, tracked);
    std::printf("tracking round %d: %ld s tracked, %ld s lost to the kill\n", round,
                result.passed + 1, result.Lost());
    EXPECT_LE(result.Lost(), 60) << "round " << round;
    EXPECT_GE(result.Lost(), -1) << "round " << round << " counted twice";
    EXPECT_EQ(0, result.elsewhere) << "round " << round << " sent to the other account";
  }
  size_t jpegs = 0;
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    jpegs += it->path().extension() == ".jpg";
  }
  EXPECT_EQ(0u, jpegs);
}

}  // namespace
