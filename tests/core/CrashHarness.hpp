// The crash harness: back ends killed at random moments while they queue items under two
// accounts, some while uploads fail, then started against healthy servers. It counts what
// was queued, what never reached its own account's server and what reached the other one.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/support/FakeApiServer.hpp"

namespace crashharness {

namespace fs = boost::filesystem;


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

// Runs the helper with the installation naming `server`; kills it after `life` unless null.
inline int RunHelper(const fs::path& folder, const fs::path& journal, const fs::path& installation,
              const std::string& token, int round, const char* mode,
              const std::chrono::milliseconds* life) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("VANTRELL_INSTALLATION", installation.c_str(), 1);
    const std::string log = (folder.parent_path() / ("helper-" + std::to_string(round) + ".log")).string();
    if (FILE* out = std::freopen(log.c_str(), "a", stdout)) (void)out;
    const std::string round_text = std::to_string(round);
    ::execl(VANTRELL_CRASH_RUNNER, VANTRELL_CRASH_RUNNER, folder.c_str(), journal.c_str(),
            token.c_str(), round_text.c_str(), mode, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (child < 0) return -1;
  if (life != nullptr) {
    std::this_thread::sleep_for(*life);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct HarnessResult {
  size_t queued[2] = {0, 0};
  size_t lost = 0;
  size_t wrong_account = 0;
  size_t leftover_files = 0;
};

// Runs `rounds` killed rounds and the two draining starts; failures are reported as they are
// found.
inline HarnessResult RunHarness(int rounds) {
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
  auto collect = [&](bool counts) {
    Testing::FakeApiServer* servers[2] = {&a, &b};
    for (int who = 0; who < 2; ++who) {
      if (counts) {
        const std::set<std::string> now = Received(*servers[who]);
        got[who].insert(now.begin(), now.end());
      }
      servers[who]->ClearRequests();
      servers[who]->ClearReplies();
    }
  };
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    const bool use_a = std::uniform_int_distribution<int>(0, 1)(random) == 0;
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
  std::printf("%d rounds: items queued %zu under one account, %zu under the other; items lost %zu;"
              " items sent to the wrong account %zu\n",
              rounds, result.queued[0], result.queued[1], result.lost, result.wrong_account);
  size_t jpegs = 0;
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    jpegs += it->path().extension() == ".jpg";
  }
  result.leftover_files = jpegs;
  return result;
}

}  // namespace crashharness
