// A back end on a scripted platform that keeps queuing activity records and screenshots
// under one account, noting each in a journal once it is queued, until it is killed; with
// "track", one that tracks project 42 on a simulated clock run as fast as it goes, noting
// the last second every pass has finished; or, with "drain", one that only waits until its
// account's waiting items are delivered and quits.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Backend.hpp"
#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/core/CrashHarness.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace {

using Peer = Vantrell::BackendTestPeer;

bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A line reaches the journal with one write, so a kill never leaves half of it.
void Note(int journal, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(journal, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "journal write failed\n");
    std::_Exit(3);
  }
}

}  // namespace

// crash-runner <folder> <journal> <api token> <round> [run|track|drain]
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s folder journal token round [run|track|drain]\n", argv[0]);
    return 2;
  }
  const boost::filesystem::path folder = argv[1];
  const int round = std::atoi(argv[4]);
  const std::string mode = argc > 5 ? argv[5] : "run";
  const bool drain = mode == "drain";
  boost::property_tree::ptree local;
  local.put("account.api_token", argv[3]);
  coretest::SetLocalSettings(local);

  std::shared_ptr<Testing::SimulatedClock> clock;
  if (mode == "track") {
    clock = std::make_shared<Testing::SimulatedClock>(crashharness::TrackRoundStart(round));
    Vantrell::Clock::Set(clock);
  }
  auto platform = std::make_shared<Testing::FakePlatform>(folder);
  Vantrell::Backend::Startup(platform);
  Vantrell::Backend& backend = Vantrell::Backend::Instance();
  // Items are made once the account is known, as tracking starts after the sign-in's fetches.
  if (!WaitFor([&] { return Peer::User(backend).user_id != 0; }, 30)) return 4;
  const uint32_t account = Peer::User(backend).user_id;

  if (drain) {
    auto waiting = [&] {
      for (const auto& item : Peer::ActivityQueue(backend)) {
        if (item.account == account) return true;
      }
      for (const auto& item : Peer::ScreenQueue(backend)) {
        if (item.account == account) return true;
      }
      return false;
    };
    const bool drained = WaitFor([&] { return !waiting(); }, 60);
    Vantrell::Backend::Shutdown();
    return drained ? 0 : 5;
  }

  if (clock) {
    if (!WaitFor([&] { return Peer::Projects(backend).count(42) > 0; }, 30)) return 4;
    platform->SetActivityScript([](bool& mouse, bool& keyboard) {
      mouse = true;
      keyboard = false;
    });
    const int alive = ::open((std::string(argv[2]) + ".track-" + std::to_string(round)).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (alive < 0) return 3;
    const boost::posix_time::ptime start = clock->NowSeconds();
    backend.StartTracking(42);
    for (long second = 0;; ++second) {
      if (second > 0) clock->Advance(boost::posix_time::seconds(1));
      // "<account> <seconds since the start>", one write over the last, so a kill leaves
      // either the old line or the new one.
      char line[64];
      const int length = std::snprintf(line, sizeof line, "%10u %10ld\n", account,
                                       (clock->NowSeconds() - start).total_seconds());
      if (::pwrite(alive, line, static_cast<size_t>(length), 0) != length) return 3;
    }
  }

  const int journal = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (journal < 0) return 3;
  // Every item of every round has its own second, and so its own start and file name.
  const boost::posix_time::ptime base =
      boost::posix_time::time_from_string("2013-01-01 00:00:00") +
      boost::posix_time::seconds(static_cast<long>(round) * 100000);
  for (int n = 0; n < 100000; ++n) {
    const boost::posix_time::ptime when = base + boost::posix_time::seconds(n);
    if (n % 3 == 2) {
      Vantrell::Backend::ScreenData screen;
      screen.project_id = 42;
      screen.time_slot = when;
      screen.recorded_at = when;
      screen.screen.width = 16;
      screen.screen.height = 8;
      const std::string stamp = boost::posix_time::to_iso_string(when);  // 20130101T000002
      screen.filename = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 5) +
                        stamp.substr(11, 4) + "-0x0.jpg";
      const std::string content = "shot " + std::to_string(round) + " " + std::to_string(n);
      {
        std::ofstream out((folder / screen.filename).string(), std::ios::binary);
        out << content;
      }
      Peer::Post(backend, screen);
      Note(journal, "screen " + std::to_string(account) + " " + content);
    } else {
      Vantrell::Backend::ActivityData record;
      record.project_id = 42;
      record.start = when;
      record.reading.tracked = 1;
      Peer::Post(backend, record);
      Note(journal, "activity " + std::to_string(account) + " " +
                        boost::posix_time::to_iso_extended_string(when) + "Z");
    }
    Peer::Notify(backend);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Vantrell::Backend::Shutdown();
  return 0;
}
