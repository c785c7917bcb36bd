// What a minute of refused uploads costs the real program, run by hand:
//   build/bench/vantrell_outage_bench
// The end-to-end tests' desktop and API server (tests/e2e/EndToEndFixture): a stopped run's
// record is refused for a real minute while the retries back off; the program's CPU is compared
// with a reference process doing a fixed piece of work once a second beside it (what work costs
// on this machine now: its load, a sanitizer's build), and the log's growth with the attempts.
// Afterwards the record goes out. Each figure is printed; a target missed fails the run.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

namespace Desktop {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// The reference: a child that hashes a fixed buffer once a second.
class ReferenceLoad {
 public:
  ReferenceLoad() {
    m_pid = fork();
    if (m_pid != 0) return;
    // The child of a threaded process: nothing here takes a lock or allocates.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static uint8_t buffer[1 << 16];
    for (;;) {
      uint32_t hash = 2166136261u;
      for (int round = 0; round < 64; ++round) {
        for (const uint8_t byte : buffer) hash = (hash ^ byte) * 16777619u;
        buffer[hash & 0xffff] ^= 1;  // the next round depends on this one: none is left out
      }
      const timespec second{1, 0};
      nanosleep(&second, nullptr);
    }
  }
  ~ReferenceLoad() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  ReferenceLoad(const ReferenceLoad&) = delete;
  ReferenceLoad& operator=(const ReferenceLoad&) = delete;
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// The process's user and system CPU time so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(EndToEndTest, AMinuteOfRefusedUploadsCostsLittle) {
  auto program = Start();
  ASSERT_TRUE(SignedInWithProjects()) << LogText();
  ASSERT_TRUE(TrackFirstProject()) << LogText();
  Type(2);
  RefuseUploads();
  ASSERT_TRUE(StopWorking()) << LogText();
  ASSERT_TRUE(WaitForReceived("/activities", 503, 1)) << LogText();

  const ReferenceLoad reference;
  ASSERT_GT(reference.Pid(), 0) << "no reference process";
  const double cpuBefore = CpuSeconds(program->Pid());
  const double referenceBefore = CpuSeconds(reference.Pid());
  const auto logBefore = fs::file_size(LogFile());
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(60s);  // the outage itself: nothing to wait for but time
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  const double cpu = CpuSeconds(program->Pid()) - cpuBefore;
  const double referenceCpu = CpuSeconds(reference.Pid()) - referenceBefore;
  const auto logGrowth = fs::file_size(LogFile()) - logBefore;
  const size_t attempts = Received("/activities", 503).size();
  std::cout << "During " << seconds << " s of refusals: " << attempts << " attempts, CPU "
            << cpu << " s (" << 100 * cpu / seconds << " % of a core), the reference's "
            << referenceCpu << " s, log +" << logGrowth << " bytes" << std::endl;
  // Measured: a tenth to two fifths of the reference, in release and sanitizer builds, on a
  // quiet and on a loaded machine.
  EXPECT_LT(cpu, 1.5 * referenceCpu);
  // The log grows by what each attempt says, with room for a few other records.
  EXPECT_LT(logGrowth, 2048 * (attempts + 2));
  EXPECT_GE(attempts, 3u) << "the client gave up retrying";
  EXPECT_LE(attempts, 20u) << "the retries do not back off";

  AcceptUploads();
  const size_t from = api->RequestCount();
  // The next retry comes after at most the pause reached by then (about a minute).
  EXPECT_TRUE(WaitForReceived("/activities", 201, 1, from, 150s)) << LogText();
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace Desktop
