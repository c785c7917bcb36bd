// What a fleet of clients costs one server at the slot boundaries: N real upload threads (one
// back end each, on the fake platform) share one simulated clock, as clocks kept in sync by NTP
// are, and one fake API server, through three slots and an outage that spans a boundary. Each
// client queues its finished slot's record at its first tracking pass after the boundary (a
// random phase within that second) and its screenshot at the moment its own generator draws
// (the draw of the tracking thread). Prints requests per second at the server: the peak after
// a boundary against the run's mean, during the outage and after it, per "upload_spread_s".
//
//   build/bench/vantrell_fleet_bench [clients, default 1000]
//
// The tracking and capture threads are left out: the bench posts what they would post, at
// the times they would post it, so that a thousand back ends fit in one process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include "backend/Log.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Server.hpp"
#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace {

using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using Peer = Vantrell::BackendTestPeer;

const ptime kStart = coretest::T("2013-01-24 10:05:00");
const ptime kEnd = coretest::T("2013-01-24 10:45:00");
// The server is down from 30 s before the 10:30 boundary to 3 minutes after it.
const ptime kOutageStart = coretest::T("2013-01-24 10:29:30");
const ptime kOutageEnd = coretest::T("2013-01-24 10:33:00");
const ptime kBoundaries[] = {coretest::T("2013-01-24 10:10:00"), coretest::T("2013-01-24 10:20:00"),
                             coretest::T("2013-01-24 10:30:00"), coretest::T("2013-01-24 10:40:00")};

struct Event {
  ptime when;
  size_t client;
  bool screen;
  bool operator>(const Event& other) const { return when > other.when; }
};

struct Figures {
  size_t requests = 0;
  double mean = 0;              // over the whole run, per second
  size_t boundary_peak = 0;     // the busiest second within 2 minutes after 10:20 and 10:40
  size_t outage_peak = 0;       // the busiest second of the outage
  double outage_mean = 0;
  size_t recovery_peak = 0;     // the busiest second of the 5 minutes after it
  double recovery_mean = 0;
};

// Requests per simulated second, counted at the server as they arrive.
class Counter {
 public:
  explicit Counter(Testing::SimulatedClock& clock) : m_clock(clock) {}
  void Arrived() {
    const int64_t second = (m_clock.Now() - kStart).total_seconds();
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_per_second[second];
  }
  size_t Peak(const ptime& from, const ptime& to) {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t peak = 0;
    for (int64_t s = (from - kStart).total_seconds(); s < (to - kStart).total_seconds(); ++s) {
      const auto found = m_per_second.find(s);
      if (found != m_per_second.end()) peak = std::max(peak, found->second);
    }
    return peak;
  }
  size_t Total(const ptime& from, const ptime& to) {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t total = 0;
    for (const auto& entry : m_per_second) {
      if (entry.first >= (from - kStart).total_seconds() && entry.first < (to - kStart).total_seconds()) {
        total += entry.second;
      }
    }
    return total;
  }

 private:
  Testing::SimulatedClock& m_clock;
  std::mutex m_lock;
  std::map<int64_t, size_t> m_per_second;
};

double Rate(size_t requests, const ptime& from, const ptime& to) {
  return static_cast<double>(requests) / static_cast<double>((to - from).total_seconds());
}

Figures Simulate(size_t clients, uint32_t spread_s, bool fixed_seed) {
  coretest::TempFolder folder;
  auto clock = std::make_shared<Testing::SimulatedClock>(kStart);
  Vantrell::Clock::Set(clock);
  Testing::FakeApiServer::Account account;
  account.api_token = "usertoken1";
  account.projects = {{42, "Website"}};
  Testing::FakeApiServer server(coretest::kClientToken, coretest::kClientSecret, account);
  server.SetFileContentLimit(0);
  Counter counter(*clock);
  server.SetObserver([&](const Testing::FakeApiServer::Request&) { counter.Arrived(); });
  Vantrell::Server& api = Vantrell::Server::Instance();
  api.SetEndPoint(server.BaseUrl());
  api.SetClientToken(coretest::kClientToken, coretest::kClientSecret);
  api.SetAPIToken("usertoken1");

  std::vector<std::shared_ptr<Testing::FakePlatform>> platforms;
  std::vector<std::unique_ptr<Vantrell::Backend>> fleet;
  for (size_t i = 0; i < clients; ++i) {
    platforms.push_back(std::make_shared<Testing::FakePlatform>(folder.path));
    if (!fixed_seed) platforms.back()->SetMomentSeed(std::nullopt);
    fleet.push_back(Peer::Create(platforms.back()));
    Peer::SetAccount(*fleet.back(), 1);
    Peer::SetUploadSpread(*fleet.back(), spread_s);
    Peer::StartNetworkThread(*fleet.back());
    Peer::Resume(*fleet.back());
  }
  clock->Settle(std::chrono::minutes(5));

  // Each client's tracking pass falls at its own phase within the second.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> phase_ms(0, 999);
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  for (size_t i = 0; i < clients; ++i) {
    const time_duration phase = boost::posix_time::milliseconds(phase_ms(random));
    for (const ptime& boundary : kBoundaries) events.push({boundary + phase, i, false});
    // The first moment is drawn from wherever the run started; the later ones from slot starts.
    for (ptime slot = kStart; slot < kEnd; slot = Peer::TimeSlotForTime(*fleet[i], slot, 10) + minutes(10)) {
      ptime start, next;
      Peer::CalculateScreenSlot(*fleet[i], slot, 10, start, next);
      if (next >= slot) events.push({next + phase, i, true});
    }
  }

  bool down = false;
  auto outage = [&](const ptime& now) {
    const bool should = now >= kOutageStart && now < kOutageEnd;
    if (should == down) return;
    down = should;
    if (down) {
      Testing::FakeApiServer::Reply unavailable;
      unavailable.status = 503;
      unavailable.body = "down";
      server.SetReply("/activities", unavailable);
      server.SetReply("/screens", unavailable);
    } else {
      server.ClearReplies();
    }
  };
  size_t posted = 0;
  while (!events.empty() || clock->Now() < kEnd) {
    const ptime next = events.empty() ? kEnd : std::min(events.top().when, kEnd);
    for (const ptime& edge : {kOutageStart, kOutageEnd}) {
      if (clock->Now() < edge && edge <= next) {
        clock->AdvanceTo(edge, std::chrono::minutes(5));
        outage(edge);
      }
    }
    clock->AdvanceTo(next, std::chrono::minutes(5));
    if (events.empty() || events.top().when > kEnd) break;
    const Event event = events.top();
    events.pop();
    Vantrell::Backend& backend = *fleet[event.client];
    if (event.screen) {
      Vantrell::Backend::ScreenData screen;
      screen.project_id = 42;
      screen.time_slot = Peer::TimeSlotForTime(backend, event.when, 10);
      screen.recorded_at = event.when;
      screen.screen.width = 16;
      screen.screen.height = 8;
      screen.filename = "c" + std::to_string(event.client) + "-" + std::to_string(posted++) + ".jpg";
      std::ofstream((folder.path / screen.filename).string(), std::ios::binary) << "jpeg bytes";
      Peer::Post(backend, screen);
    } else {
      Vantrell::Backend::ActivityData record;
      record.project_id = 42;
      record.start = Peer::TimeSlotForTime(backend, event.when, 10) - minutes(10);
      record.reading.tracked = 600;
      Peer::Post(backend, record);
    }
    Peer::Notify(backend);
    clock->Settle(std::chrono::minutes(5));
  }

  Figures figures;
  figures.requests = counter.Total(kStart, kEnd);
  figures.mean = Rate(figures.requests, kStart, kEnd);
  for (const ptime& boundary : {kBoundaries[1], kBoundaries[3]}) {
    figures.boundary_peak = std::max(figures.boundary_peak, counter.Peak(boundary, boundary + minutes(2)));
  }
  figures.outage_peak = counter.Peak(kOutageStart, kOutageEnd);
  figures.outage_mean = Rate(counter.Total(kOutageStart, kOutageEnd), kOutageStart, kOutageEnd);
  figures.recovery_peak = counter.Peak(kOutageEnd, kOutageEnd + minutes(5));
  figures.recovery_mean =
      Rate(counter.Total(kOutageEnd, kOutageEnd + minutes(5)), kOutageEnd, kOutageEnd + minutes(5));

  fleet.clear();
  api.SetEndPoint("");
  api.SetAPIToken("");
  Vantrell::Clock::Set(nullptr);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t clients = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  // Every failed upload of the outage writes an Error record to standard output; the table
  // goes to the original standard output alone.
  Log::SetLevel(Log::Error);
  std::fflush(stdout);
  FILE* const table = fdopen(dup(STDOUT_FILENO), "w");
  if (table == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  NetworkAccess::Initialize();
  std::fprintf(table, "%zu clients, 10:05-10:45, server down 10:29:30-10:33:00; requests per second at the server\n",
              clients);
  std::fprintf(table, "%-26s %9s %7s %9s %10s %7s %8s %9s %9s\n", "", "requests", "mean/s", "boundary",
              "peak/mean", "outage", "outage", "recovery", "recovery");
  std::fprintf(table, "%-26s %9s %7s %9s %10s %7s %8s %9s %9s\n", "", "", "", "peak/s", "", "peak/s",
              "mean/s", "peak/s", "mean/s");
  const struct {
    const char* name;
    uint32_t spread_s;
    bool fixed_seed;
  } runs[] = {{"spread 0, fixed seed", 0, true},
              {"upload_spread_s 0", 0, false},
              {"upload_spread_s 60", 60, false}};
  for (const auto& run : runs) {
    const Figures f = Simulate(clients, run.spread_s, run.fixed_seed);
    std::fprintf(table, "%-26s %9zu %7.2f %9zu %10.1f %7zu %8.2f %9zu %9.2f\n", run.name, f.requests, f.mean,
                f.boundary_peak, static_cast<double>(f.boundary_peak) / f.mean, f.outage_peak,
                f.outage_mean, f.recovery_peak, f.recovery_mean);
    std::fflush(table);
  }
  NetworkAccess::Deinitialize();
  return 0;
}
