// The crash harness: back ends killed at random moments while they queue items under two
// accounts, some while uploads fail, or while they track on a clock run fast, then started
// against healthy servers. It counts what was queued, what never reached its own account's
// server, what reached the other one, and the tracked seconds each tracking kill lost.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"

namespace crashharness {

namespace fs = boost::filesystem;

// The simulated start of tracking round `round`: rounds lie ten days apart, so every record
// tells its round by its start.
inline boost::posix_time::ptime TrackRoundStart(int round) {
  return boost::posix_time::time_from_string("2014-01-01 00:00:00") +
         boost::posix_time::hours(24 * 10 * static_cast<long>(round));
}

inline Testing::FakeApiServer::Account MakeAccount(uint32_t id, const std::string& who) {
  Testing::FakeApiServer::Account account;
  account.email = who + "@example.org";
  account.api_token = "token-" + who;
  account.user_id = id;
  account.projects = {{42, "Website"}};
  return account;
}

// What a server received, in the journal's form without the account.
inline std::set<std::string> Received(const Testing::FakeApiServer& server) {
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

// The tracked seconds a server accepted per record start ("2014-01-01T00:00:00Z"); a record
// sent twice (a kill during its upload) counts once.
inline void CollectTracked(const Testing::FakeApiServer& server,
                           std::map<std::string, long>& tracked) {
  for (const auto& request : server.Requests()) {
    if (request.status < 200 || request.status > 299) continue;
    if (request.path != "/api/v1/activities") continue;
    tracked[request.Field("activity[starts_at]")] =
        std::atol(request.Field("activity[tracked]").c_str());
  }
}

// The journal's size, 0 while it does not exist.
inline uintmax_t JournalSize(const fs::path& journal) {
  boost::system::error_code error;
  const uintmax_t size = fs::file_size(journal, error);
  return error ? 0 : size;
}

// Runs the runner with the installation naming a server; kills it after `life` unless null.
// With `after_first_note`, `life` counts from the runner's first journal line (or from 30 s
// without one), so that a machine slowed by sanitizers or load still kills it while it queues
// rather than always before.
inline int RunCrashRunner(const char* runner, const fs::path& folder, const fs::path& journal,
                          const fs::path& installation, const std::string& token, int round,
                          const char* mode, const std::chrono::milliseconds* life,
                          bool after_first_note = false) {
  const uintmax_t journal_before = JournalSize(journal);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("VANTRELL_INSTALLATION", installation.c_str(), 1);
    const std::string log =
        (folder.parent_path() / ("helper-" + std::to_string(round) + ".log")).string();
    if (FILE* out = std::freopen(log.c_str(), "a", stdout)) (void)out;
    const std::string round_text = std::to_string(round);
    ::execl(runner, runner, folder.c_str(), journal.c_str(), token.c_str(), round_text.c_str(),
            mode, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (child < 0) return -1;
  if (life != nullptr) {
    if (after_first_note) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (JournalSize(journal) == journal_before &&
             std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
          return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::this_thread::sleep_for(*life);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// One killed tracking round: how long it had tracked at its last finished pass, and what
// the servers accepted of it in the end.
struct TrackRound {
  int round = 0;
  bool tracked = false;  // the runner got as far as tracking before the kill
  uint32_t account = 0;
  long passed = 0;       // seconds from the start to the last finished pass
  long received = 0;     // tracked seconds its own account's server accepted
  long elsewhere = 0;    // tracked seconds the other account's server accepted
  long Lost() const { return passed + 1 - received; }
};

// Reads the round's last finished pass from the runner's note.
inline TrackRound ReadTrackRound(const fs::path& journal, int round) {
  TrackRound result;
  result.round = round;
  std::ifstream in(journal.string() + ".track-" + std::to_string(round));
  unsigned long account = 0;
  long passed = 0;
  if (in >> account >> passed) {
    result.tracked = true;
    result.account = static_cast<uint32_t>(account);
    result.passed = passed;
  }
  return result;
}

// Adds up what the servers accepted of the round; `by_account` maps an account's id to the
// tracked seconds its server accepted per record start.
inline void SettleTrackRound(TrackRound& round,
                             const std::map<uint32_t, std::map<std::string, long>>& by_account) {
  const auto first = TrackRoundStart(round.round);
  const auto last = TrackRoundStart(round.round + 1);
  for (const auto& entry : by_account) {
    for (const auto& record : entry.second) {
      std::string text = record.first;
      if (text.size() != 20) continue;
      text[10] = ' ';
      text.pop_back();
      const auto start = boost::posix_time::time_from_string(text);
      if (start < first || start >= last) continue;
      (entry.first == round.account ? round.received : round.elsewhere) += record.second;
    }
  }
}

struct HarnessOptions {
  int rounds = 20;
  int track_every = 5;  // every track_every-th round tracks instead of queuing items
  int track_life_max_ms = 2000;  // a tracking round is killed 0.5 s to this far in
};

struct HarnessResult {
  size_t queued[2] = {0, 0};
  size_t lost = 0;           // items queued that never reached their own account's server
  size_t wrong_account = 0;  // items, or tracking rounds' records, at the other one
  size_t leftover_files = 0;
  size_t track_rounds = 0;   // rounds that were to track
  std::vector<long> lost_per_kill;  // tracked seconds, per round that got as far as tracking
  long tracked_seconds = 0;

  long MostLostPerKill() const {
    return lost_per_kill.empty() ? 0 : *std::max_element(lost_per_kill.begin(), lost_per_kill.end());
  }
  double MeanLostPerKill() const {
    long sum = 0;
    for (const long seconds : lost_per_kill) sum += seconds;
    return lost_per_kill.empty() ? 0.0
                                 : static_cast<double>(sum) / static_cast<double>(lost_per_kill.size());
  }
};

// Runs the killed rounds and the two draining starts with `runner`; failures are reported as
// they are found, and the figures printed.
inline HarnessResult RunHarness(const char* runner, const HarnessOptions& options) {
  coretest::TempFolder temp;
  const fs::path folder = temp.path / "app";
  const fs::path journal = temp.path / "journal";
  Testing::FakeApiServer a(coretest::kClientToken, coretest::kClientSecret, MakeAccount(1, "a"));
  Testing::FakeApiServer b(coretest::kClientToken, coretest::kClientSecret, MakeAccount(2, "b"));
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
        CollectTracked(*servers[who], tracked[static_cast<uint32_t>(who + 1)]);
      }
      servers[who]->ClearRequests();
      servers[who]->ClearReplies();
    }
  };
  std::mt19937 random(std::random_device{}());
  std::vector<int> track_rounds;
  for (int round = 0; round < options.rounds; ++round) {
    const bool use_a = std::uniform_int_distribution<int>(0, 1)(random) == 0;
    const fs::path& installation = use_a ? install_a : install_b;
    const char* const token = use_a ? "token-a" : "token-b";
    if (round % options.track_every == options.track_every - 1) {
      // Killed after the sign-in: from a few minutes to hours of tracking.
      const std::chrono::milliseconds life(
          std::uniform_int_distribution<int>(500, options.track_life_max_ms)(random));
      RunCrashRunner(runner, folder, journal, installation, token, round, "track", &life);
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
    // Killed while it queues: its start-up is what the tracking rounds' kills reach.
    const std::chrono::milliseconds life(std::uniform_int_distribution<int>(0, 1200)(random));
    RunCrashRunner(runner, folder, journal, installation, token, round, "run", &life, true);
    collect(!failing);
  }
  const int rounds = options.rounds;
  EXPECT_EQ(0, RunCrashRunner(runner, folder, journal, install_a, "token-a", rounds, "drain", nullptr));
  EXPECT_EQ(0, RunCrashRunner(runner, folder, journal, install_b, "token-b", rounds + 1, "drain", nullptr));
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
  HarnessResult result;
  result.queued[0] = made[0].size();
  result.queued[1] = made[1].size();
  for (int who = 0; who < 2; ++who) {
    for (const std::string& item : made[who]) {
      if (got[who].count(item) != 1) {
        ++result.lost;
        ADD_FAILURE() << "missing at its own account: " << item;
      }
      if (got[1 - who].count(item) != 0) {
        ++result.wrong_account;
        ADD_FAILURE() << "sent to the other account: " << item;
      }
    }
  }
  result.track_rounds = track_rounds.size();
  for (const int round : track_rounds) {
    TrackRound track = ReadTrackRound(journal, round);
    if (!track.tracked) continue;  // killed before the sign-in was through
    SettleTrackRound(track, tracked);
    std::printf("tracking round %2d account %u: %6ld s tracked, %3ld s lost to the kill\n", round,
                track.account, track.passed + 1, track.Lost());
    EXPECT_LE(track.Lost(), 60) << "round " << round;
    EXPECT_GE(track.Lost(), -1) << "round " << round << " counted twice";
    if (track.elsewhere != 0) {
      ++result.wrong_account;
      ADD_FAILURE() << "round " << round << " sent " << track.elsewhere
                    << " tracked seconds to the other account";
    }
    result.lost_per_kill.push_back(track.Lost());
    result.tracked_seconds += track.passed + 1;
  }
  std::printf("%d rounds: items queued %zu under one account, %zu under the other; items lost %zu;"
              " items sent to the wrong account %zu; %zu tracking kills, %ld s tracked in all,"
              " tracked seconds lost per kill %ld at most, %.1f on average\n",
              rounds, result.queued[0], result.queued[1], result.lost, result.wrong_account,
              result.lost_per_kill.size(), result.tracked_seconds, result.MostLostPerKill(),
              result.MeanLostPerKill());
  size_t jpegs = 0;
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    jpegs += it->path().extension() == ".jpg";
  }
  result.leftover_files = jpegs;
  return result;
}

// What every run must show: items under both accounts, each at its own server and none at the
// other's, no screenshot file left, and at most a minute of tracked time lost to any kill.
inline void ExpectNothingLostOrMixedUp(const HarnessResult& result) {
  EXPECT_GT(result.queued[0], 0u);
  EXPECT_GT(result.queued[1], 0u);
  EXPECT_EQ(0u, result.lost);
  EXPECT_EQ(0u, result.wrong_account);
  EXPECT_EQ(0u, result.leftover_files);
  EXPECT_LE(result.MostLostPerKill(), 60);
}

}  // namespace crashharness
