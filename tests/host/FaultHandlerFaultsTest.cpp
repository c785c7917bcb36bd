// Fault signals that no fault raised: SIGSEGV and the like sent with kill, tgkill or sigqueue
// must reach the system's handling, never the filter; thrown, they would unwind a thread from
// the middle of whatever it waited in.
#include "platforms/host/FaultHandler.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

namespace {

struct TestFault {};

int g_report = -1;

int32_t Throwing(const Host::FaultPointers*) {
  TestProcess::Report(g_report, "filter called");
  throw TestFault();
}

// The handler that was installed before ours: it only says that the signal reached it.
void Previous(int, siginfo_t* info, void*) {
  char line[] = "passed on, code  \n";
  line[16] = info->si_code == SI_USER ? 'U' : info->si_code == SI_TKILL ? 'T' : 'Q';
  if (write(g_report, line, sizeof line - 1) < 0) return;
}

enum class Sender { Kill, ThreadKill, Queue };

TEST(FaultHandlerFaultsTest, ASentFaultSignalIsPassedOnAndNeverThrown) {
  const struct {
    Sender sender;
    int signal;
    const char* seen;
  } cases[] = {
      {Sender::Kill, SIGSEGV, "passed on, code U"},
      {Sender::ThreadKill, SIGSEGV, "passed on, code T"},
      {Sender::Queue, SIGSEGV, "passed on, code Q"},
      {Sender::ThreadKill, SIGFPE, "passed on, code T"},
      {Sender::ThreadKill, SIGBUS, "passed on, code T"},
  };
  TestProcess::Options options;
  options.timeout = std::chrono::seconds(20);
  for (const auto& c : cases) {
    const TestProcess::Result result = TestProcess::Run([&](int report) {
      g_report = report;
      struct sigaction previous {};
      previous.sa_sigaction = Previous;
      previous.sa_flags = SA_SIGINFO;
      sigemptyset(&previous.sa_mask);
      sigaction(c.signal, &previous, nullptr);
      Host::SetUnhandledFaultFilter(Throwing);

      std::mutex lock;
      std::condition_variable never;
      bool waiting = false;
      std::thread worker([&] {
        Host::PrepareThreadForFaults();
        try {
          std::unique_lock<std::mutex> guard(lock);
          waiting = true;
          never.notify_all();
          never.wait(guard, [] { return false; });
        } catch (const TestFault&) {
          TestProcess::Report(report, "thrown out of the wait");
        }
      });
      {
        std::unique_lock<std::mutex> guard(lock);
        never.wait(guard, [&] { return waiting; });
      }
      // Only the worker may take the process-wide signal.
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, c.signal);
      pthread_sigmask(SIG_BLOCK, &mask, nullptr);
      switch (c.sender) {
        case Sender::Kill: kill(getpid(), c.signal); break;
        case Sender::ThreadKill: pthread_kill(worker.native_handle(), c.signal); break;
        case Sender::Queue: sigqueue(getpid(), c.signal, sigval{}); break;
      }
      worker.join();  // returns only when the wait was broken
      return 0;
    }, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.exited) << result.output;
    EXPECT_EQ(result.signal, c.signal) << result.output;
    EXPECT_NE(result.output.find(c.seen), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("filter called"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("thrown out of the wait"), std::string::npos) << result.output;
  }
}

}  // namespace
