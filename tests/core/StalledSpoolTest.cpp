// A spool whose disk stops answering in the middle of a write holds up only the thread that
// writes: signing in and out, starting and stopping a run return at once and the run counts
// on; once the disk answers, what waited is written and sent once.
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "tests/core/DurabilityFixture.hpp"

namespace {

using namespace durabilitytest;
using boost::posix_time::minutes;
using boost::posix_time::seconds;

// A disk that does not answer while held: every spool write waits at it, on the simulated
// clock, so that the clock still settles while the writers wait.
class Disk {
 public:
  void Write() {
    Vantrell::Clock::Lock lock(m_lock);
    ++m_waiting;
    while (m_held) Vantrell::Clock::Get()->Wait(lock, m_cond);
    --m_waiting;
  }
  void Hold() {
    boost::lock_guard<boost::mutex> guard(m_lock);
    m_held = true;
  }
  void Answer() {
    {
      boost::lock_guard<boost::mutex> guard(m_lock);
      m_held = false;
    }
    Vantrell::Clock::Get()->NotifyAll(m_cond);
  }
  int Waiting() {
    boost::lock_guard<boost::mutex> guard(m_lock);
    return m_waiting;
  }

 private:
  boost::mutex m_lock;
  boost::condition_variable m_cond;
  bool m_held = false;
  int m_waiting = 0;
};

// The tracked seconds of the activity records a server received, in order.
std::vector<int> Tracked(const Testing::FakeApiServer& server) {
  std::vector<int> tracked;
  for (const auto& request : server.Requests()) {
    if (request.path == "/api/v1/activities") {
      tracked.push_back(std::atoi(request.Field("activity[tracked]").c_str()));
    }
  }
  return tracked;
}

class StalledSpool : public Durability {
 protected:
  void TearDown() override {
    disk_.Answer();  // nothing is left waiting when the back end shuts down
    Durability::TearDown();
  }
  void StartWithInput() {
    Start();
    ImageHandling::ScreenInfo screen;
    screen.width = 16;
    screen.height = 8;
    platform_->SetScreens({screen});
    platform_->SetActivityScript([](bool& mouse, bool& keyboard) {
      mouse = true;
      keyboard = false;
    });
  }
  // From now on every change of the spool waits for the disk.
  void StallDisk() {
    disk_.Hold();
    Peer::SpoolOf(Back())->SetStall([this] { disk_.Write(); });
  }
  bool AWriteWaits() {
    return platform_->RunUntil([&] { return disk_.Waiting() >= 1; });
  }
  // Whether `call`, made as the user's command makes it, returns within seconds of real time;
  // one that waits for the disk returns only once the disk answers, which is let happen then.
  bool ReturnsAtOnce(const std::function<void()>& call) {
    std::future<void> done = std::async(std::launch::async, call);
    const bool at_once = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!at_once) disk_.Answer();
    done.get();
    return at_once;
  }
  bool RunEnded() {
    return platform_->RunUntil([&] { return clock_->Settle() && Peer::RunningRuns(Back()) == 0; });
  }

  Disk disk_;
};

TEST_F(StalledSpool, SignInSignOutAndRunsGoOnWhileASpoolWriteWaitsForTheDisk) {
  const struct {
    const char* name;
    std::function<void()> write;  // stalls the disk and makes a write that waits for it
    std::vector<int> sent_in_stall;  // tracked seconds of the records sent during the stall
    std::vector<int> tracked;        // and of all the records sent, the run's last
  } writes[] = {
      {"a record the spool writer queues",
       [&] {
         StallDisk();
         // Idle time kept in the slot before.
         Peer::HandleIdleResponse(Back(), 42, 10, T("2013-01-24 10:01:00"),
                                  T("2013-01-24 10:03:00"), true, true);
       },
       {},
       {120, 40}},
      {"a screenshot the capture queues",
       [&] {
         StallDisk();
         Peer::ScheduleScreenShot(Back(), 42, T("2013-01-24 10:00:00"), clock_->Now());
       },
       {},
       {40}},
      {"the row of a delivered record, which the upload removes",
       [&] {
         Peer::Suspend(Back());
         PostActivity(8);
         StallDisk();
         Peer::Resume(Back());
       },
       {8},
       {8, 40}},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.name);
    StartWithInput();
    a_.ClearRequests();
    write.write();
    ASSERT_TRUE(AWriteWaits());

    // A run starts, counts every second and stops while the write waits.
    EXPECT_TRUE(ReturnsAtOnce([&] { Back().StartTracking(42); }));
    ASSERT_TRUE(Back().isTracking());
    const size_t reads = platform_->ActivityCalls();
    ASSERT_TRUE(clock_->Advance(seconds(40)));
    EXPECT_GE(platform_->ActivityCalls(), reads + 40);
    EXPECT_TRUE(ReturnsAtOnce([&] { Back().StopTracking(); }));
    EXPECT_TRUE(RunEnded());

    // The user signs out and in again; the sign-in's details arrive.
    EXPECT_TRUE(ReturnsAtOnce([&] { Back().Logout(); }));
    EXPECT_TRUE(ReturnsAtOnce([&] { Back().Login("a@example.org", "a-password"); }));
    EXPECT_TRUE(SignedIn(2));
    // Nothing goes out before its row is written.
    EXPECT_EQ(write.sent_in_stall, Tracked(a_));

    // The disk answers: what waited is written and sent once, records first.
    disk_.Answer();
    ASSERT_TRUE(platform_->RunUntil([&] {
      return clock_->Settle() && Peer::ActivityQueue(Back()).empty() &&
             Peer::ScreenQueue(Back()).empty();
    }));
    // The run counted the seconds of the stall.
    EXPECT_EQ(write.tracked, Tracked(a_));
    const Strings sent = Sent(a_);
    const size_t screens = std::count_if(sent.begin(), sent.end(), [](const std::string& s) {
      return s.rfind("screen ", 0) == 0;
    });
    EXPECT_EQ(platform_->Captures(), screens);
    EXPECT_LE(1u, screens);
    EXPECT_TRUE(Peer::SpoolOf(Back())->LoadActivities().empty());
    EXPECT_TRUE(Peer::SpoolOf(Back())->LoadScreens().empty());
    EXPECT_EQ(0u, Jpegs());
    Vantrell::Backend::Shutdown();
  }
}

}  // namespace
