// The process's signals: the stop signals turned into bytes for the event loop, a pipe whose
// reader went away, the loss of the X server, and the desktop left on purpose, each in a child
// process of its own.
#include "platforms/host/ProcessSignals.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"
#include "XServerFixture.hpp"
#include "platforms/host/DisplayLoss.hpp"
#include "platforms/host/XDisplay.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace {

bool Readable(int fd, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, timeoutMs) == 1 && (ready.revents & POLLIN);
}

TEST(StopRequestsTest, EachStopSignalBecomesARequestAndNoLongerEndsTheProcess) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(Host::StopRequests::Name(signal));
    const TestProcess::Result result = TestProcess::Run([signal](int report) {
      Host::StopRequests requests;
      if (Readable(requests.Fd(), 0)) return 10;  // nothing before the signal
      if (Host::StopRequests::Arrived()) return 14;
      raise(signal);
      raise(signal);
      if (!Readable(requests.Fd(), 5000)) return 11;
      if (!Host::StopRequests::Arrived()) return 15;
      const std::vector<int> taken = requests.Take();
      TestProcess::Report(report, "taken " + std::to_string(taken.size()));
      if (taken != std::vector<int>{signal, signal}) return 12;
      if (!requests.Take().empty() || Readable(requests.Fd(), 0)) return 13;
      // Taking the requests does not undo that one came.
      if (!Host::StopRequests::Arrived()) return 16;
      return 0;
    });
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.code, 0) << result.output;
  }
}

TEST(StopRequestsTest, AfterItEndsTheSignalsHaveTheirPreviousHandlingAgain) {
  const TestProcess::Result result = TestProcess::Run([](int) {
    { Host::StopRequests requests; }
    raise(SIGTERM);
    return 0;
  });
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGTERM);
}

TEST(StopRequestsTest, SignalsSentToAnotherThreadReachTheRequestsToo) {
  const TestProcess::Result result = TestProcess::Run([](int) {
    Host::StopRequests requests;
    std::thread other([] { kill(getpid(), SIGHUP); });
    other.join();
    if (!Readable(requests.Fd(), 5000)) return 11;
    return requests.Take() == std::vector<int>{SIGHUP} ? 0 : 12;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
}

TEST(IgnoreBrokenPipesTest, AWriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
  const TestProcess::Result result = TestProcess::Run([](int) {
    Host::IgnoreBrokenPipes();
    int fds[2];
    if (pipe(fds) != 0) return 10;
    close(fds[0]);
    const ssize_t n = write(fds[1], "x", 1);
    return n < 0 && errno == EPIPE ? 0 : 11;
  });
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ(result.code, 0);
}

TEST(DisplayLossTest, LosingTheXServerEndsTheProcessAtOnceWithAnErrorRecord) {
  auto server = TestX::XServer::StartXvfb();
  const std::string name = server->Display();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Stops the server once the child is connected and watching.
  std::thread stopper([&] {
    if (Readable(ready[0], 60000)) server.reset();
  });
  const TestProcess::Result result = TestProcess::Run([&](int) {
    Host::XDisplay display(name);
    Host::ExitWhenDisplayIsLost(name);
    if (write(ready[1], "x", 1) != 1) return 10;
    for (;;) {  // keeps talking to the server until it has gone
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Host::XErrorTrap trap(display);
      trap.Sync();
    }
  });
  stopper.join();
  close(ready[0]);
  close(ready[1]);
  EXPECT_FALSE(result.timedOut) << "the process hung";
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ(result.code, Host::kDisplayLostExitCode);
  EXPECT_EQ(TestProcess::Count(result.output, "ERROR"), 1) << result.output;
  EXPECT_EQ(TestProcess::Count(result.output, "Lost the connection to the X server " + name +
                                                  "; the client ends"),
            1)
      << result.output;
}


// The client leaves the desktop while its threads still run: the server destroys the windows
// of every connection, a thread that reads its connection meets the loss without the process
// ending, and the connections close quietly at the end, also on another thread than the one
// that met the loss.
TEST(DisplayLossTest, LeavingTheDesktopClosesEveryConnectionAndTheProcessGoesOnToItsOwnEnd) {
  auto server = TestX::XServer::StartXvfb();
  const std::string name = server->Display();
  TestProcess::Options options;
  options.timeout = std::chrono::seconds(60);
  const TestProcess::Result result = TestProcess::Run([&](int) {
    Host::XDisplay shown(name);
    Host::ExitWhenDisplayIsLost(name);
    ::Display* d = shown.get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d, window);
    XSync(d, False);
    // How the server sees it, through a connection that is not the client's.
    ::Display* observer = XOpenDisplay(name.c_str());
    if (observer == nullptr) return 10;
    auto exists = [&] {
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      bool found = false;
      if (XQueryTree(observer, DefaultRootWindow(observer), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) found = found || children[i] == window;
        if (children) XFree(children);
      }
      return found;
    };
    if (!exists()) return 11;

    // Read as the input watcher reads its connection.
    auto read = std::make_unique<Host::XDisplay>(name);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      while (!stop.load()) {
        pollfd ready{ConnectionNumber(read->get()), POLLIN, 0};
        poll(&ready, 1, 20);
        XPending(read->get());
        ++reads;
      }
    });
    Host::LeaveTheDesktop();
    if (!TestX::WaitUntil([&] { return !exists(); }, std::chrono::seconds(20))) return 12;
    // The reader has met the loss: it read again after the socket was shut down.
    const int readsBefore = reads.load();
    if (!TestX::WaitUntil([&] { return reads.load() >= readsBefore + 2; }, std::chrono::seconds(20)))
      return 14;
    stop.store(true);
    reader.join();

    // Calls on a left connection fail without effect; none opens again.
    XDestroyWindow(d, window);
    XSync(d, False);
    try {
      Host::XDisplay again(name);
      return 13;
    } catch (const Host::DisplayError&) {
    }
    read.reset();
    XCloseDisplay(observer);
    return 0;
  }, options);
  EXPECT_FALSE(result.timedOut) << "the process hung";
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ(result.code, 0) << result.output;
  EXPECT_EQ(TestProcess::Count(result.output, "ERROR"), 0) << result.output;
}

}  // namespace
