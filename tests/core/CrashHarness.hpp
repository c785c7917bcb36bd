// The crash harness's pieces, shared by its CI run and its long run: the accounts of the two
// servers, starting and killing the runner, and what tracking rounds lost to their kill.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "tests/support/FakeApiServer.hpp"

namespace coretest {

// The simulated start of tracking round `round`: rounds lie ten days apart, so every record
// tells its round by its start.
inline boost::posix_time::ptime TrackRoundStart(int round) {
  return boost::posix_time::time_from_string("2014-01-01 00:00:00") +
         boost::posix_time::hours(24 * 10 * static_cast<long>(round));
}

inline Testing::FakeApiServer::Account CrashAccount(uint32_t id, const std::string& who) {
  Testing::FakeApiServer::Account account;
  account.email = who + "@example.org";
  account.api_token = "token-" + who;
  account.user_id = id;
  account.projects = {{42, "Website"}};
  return account;
}

// Runs the runner with the installation naming a server; kills it after `life` unless null.
inline int RunCrashRunner(const char* runner, const boost::filesystem::path& folder,
                          const boost::filesystem::path& journal,
                          const boost::filesystem::path& installation, const std::string& token,
                          int round, const char* mode, const std::chrono::milliseconds* life) {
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
    std::this_thread::sleep_for(*life);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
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
inline TrackRound ReadTrackRound(const boost::filesystem::path& journal, int round) {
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

}  // namespace coretest
