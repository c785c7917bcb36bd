// Sends one GET whose name look-up the tests hold up, inside the network namespace they made:
// "stop" as a foreground request that a SIGTERM stops, "deadline" as a foreground request with
// a 1.5-s deadline, "abort" on a second thread whose transfers a SIGTERM aborts, as shutdown
// does, "connect" on a second thread with a 2-s connect limit. Its last line reads
// "ended code=<transport code> after=<seconds>", or "ended <other>".
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "backend/Exception.hpp"
#include "backend/NetworkAccess.hpp"

namespace {

std::atomic<bool> stopAsked{false};

void onTerm(int) { stopAsked = true; }
bool stopping() { return stopAsked.load(); }

// The request's outcome as the one line the tests read.
std::string request(const std::string& url) {
  const auto started = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    NetworkAccess::GET(NetworkAccess::NOCREDS, url, boost::property_tree::ptree());
    outcome = "ended with a reply";
  } catch (const Exception::NetworkError& e) {
    outcome = "ended code=" + std::to_string(Exception::GetResultCode(e));
  } catch (const std::exception& e) {
    outcome = std::string("ended ") + e.what();
  }
  const double after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " after=%.2f", after);
  return outcome + seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s stop|deadline|abort|connect URL\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string url = argv[2];
  NetworkAccess::Initialize();
  std::string line;
  if (mode == "stop" || mode == "deadline") {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &onTerm;
    sigaction(SIGTERM, &action, nullptr);
    NetworkAccess::SetStopCheck(&stopping);
    if (mode == "deadline") NetworkAccess::SetForegroundDeadline(std::chrono::milliseconds(1500));
    NetworkAccess::ForegroundRequests waited;
    line = request(url);
  } else if (mode == "abort") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);  // the request's thread inherits the mask
    std::thread background([&] { line = request(url); });
    int signal = 0;
    sigwait(&term, &signal);
    NetworkAccess::AbortAllTransfers();
    background.join();
  } else if (mode == "connect") {
    NetworkAccess::SetConnectLimit(std::chrono::seconds(2));
    std::thread background([&] { line = request(url); });
    background.join();
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  NetworkAccess::Deinitialize();
  return 0;
}
