// What a hostile server and repeated sign-outs cost in memory: the peak resident growth while
// a 512 MiB reply arrives (it ends at the reply limit), and the address space and threads left
// after 100 sign-outs of a started back end (VANTRELL_BENCH_SIGNOUTS sets another number).
// One iteration each; the figures are the counters. The address space also holds glibc's
// per-thread malloc arenas (up to eight per core, 64 MiB each); MALLOC_ARENA_MAX=2 leaves
// the threads' own share.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Server.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"

namespace {

using coretest::kClientSecret;
using coretest::kClientToken;

// A field of /proc/self/status in KiB (Threads: as a count); -1 when absent.
long StatusField(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void OversizedReply(benchmark::State& state) {
  Log::SetLevel(Log::Info);
  NetworkAccess::Initialize();
  Testing::FakeApiServer server(kClientToken, kClientSecret);
  Testing::FakeApiServer::Reply reply;
  reply.generated = {{"{\"a\":\"", 1}, {"x", 512u << 20}, {"\"}", 1}};
  server.SetReply("/big", reply);
  const NetworkAccess::Credentials creds(kClientToken, kClientSecret, "");
  const long peak_before = StatusField("VmHWM");
  uint32_t code = 0;
  for (auto _ : state) {
    try {
      NetworkAccess::GET(creds, server.BaseUrl() + "/big", boost::property_tree::ptree());
    } catch (const Exception::NetworkError& e) {
      code = Exception::GetResultCode(e);
    }
  }
  state.counters["peak_rss_growth_MiB"] = double(StatusField("VmHWM") - peak_before) / 1024;
  state.counters["network_error_code"] = code;
  NetworkAccess::Deinitialize();
}

void HundredSignOuts(benchmark::State& state) {
  Log::SetLevel(Log::Info);
  const char* rounds_text = std::getenv("VANTRELL_BENCH_SIGNOUTS");
  const int rounds = rounds_text != nullptr && *rounds_text != '\0' ? std::atoi(rounds_text) : 100;
  const boost::filesystem::path folder = boost::filesystem::temp_directory_path() /
                                         boost::filesystem::unique_path("vantrell-bench-%%%%-%%%%");
  boost::filesystem::create_directories(folder);
  Testing::FakeApiServer::Account account;
  account.api_token = "benchtoken1";
  Testing::FakeApiServer server(kClientToken, kClientSecret, account);
  coretest::WriteInstallation(folder, server.BaseUrl());
  {
    boost::property_tree::ptree local;
    local.put("account.api_token", account.api_token);
    coretest::SetLocalSettings(local);
  }
  auto platform = std::make_shared<Testing::FakePlatform>(folder);
  const auto projectLists = [&] {
    return platform->Count(Testing::FakePlatform::Event::ProjectListUpdated);
  };

  long vm_before = 0, threads_before = 0, vm_after = 0, threads_after = 0;
  for (auto _ : state) {
    Vantrell::Backend::Startup(platform);
    platform->RunUntil([&] { return projectLists() > 0; });
    vm_before = StatusField("VmSize");
    threads_before = StatusField("Threads");
    for (int round = 0; round < rounds; ++round) {
      // Each sign-in's refreshes end asleep before their successors; the sign-out interrupts
      // them. The project list arrives twice a round: the refresh's and the sign-out's.
      const size_t before = projectLists();
      Vantrell::Backend::Instance().Logout();
      Vantrell::Server::Instance().SetAPIToken(account.api_token);
      Vantrell::Backend::Instance().Login();
      platform->RunUntil([&] { return projectLists() >= before + 2; });
    }
    Vantrell::Backend::Instance().Logout();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // interrupted tasks end
    vm_after = StatusField("VmSize");
    threads_after = StatusField("Threads");
    Vantrell::Backend::Shutdown();
  }
  state.counters["address_space_growth_MiB"] = double(vm_after - vm_before) / 1024;
  state.counters["thread_growth"] = double(threads_after - threads_before);
  state.counters["sign_outs"] = rounds;
  ::unsetenv("VANTRELL_INSTALLATION");
  boost::system::error_code ignored;
  boost::filesystem::remove_all(folder, ignored);
}

}  // namespace

BENCHMARK(OversizedReply)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HundredSignOuts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
