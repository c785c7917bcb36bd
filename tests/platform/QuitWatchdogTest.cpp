// The quit's watchdog with the disk's waits played by the test: it leaves the desktop only once
// the bound has passed and the same thread is still found waiting for the disk, tells once what
// is still being written, and lets a quit that finishes go without acting.
#include "platforms/win32/QuitWatchdog.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "XServerFixture.hpp"

namespace {

using namespace std::chrono_literals;
using Waits = std::vector<Host::DiskWait>;

// The looks the watchdog takes, answered from a script (its last entry again and again, so a
// script that must not make it leave ends quiet), and what it told when it left.
struct Disk {
  explicit Disk(std::vector<Waits> script) : script(std::move(script)) {}
  QuitWatchdog::Senses Senses() {
    return {[this] {
              std::lock_guard<std::mutex> guard(lock);
              const Waits now = script[std::min(looks, script.size() - 1)];
              ++looks;
              return now;
            },
            [this](const std::string& line) {
              std::lock_guard<std::mutex> guard(lock);
              told.push_back(line);
            }};
  }
  size_t Looks() {
    std::lock_guard<std::mutex> guard(lock);
    return looks;
  }
  std::vector<std::string> Told() {
    std::lock_guard<std::mutex> guard(lock);
    return told;
  }

  std::mutex lock;
  std::vector<Waits> script;
  size_t looks = 0;
  std::vector<std::string> told;
};

const Host::DiskWait spool{11, "/home/u/.config/Vantrell/spool.db"};
const Host::DiskWait log{12, "/home/u/.config/Vantrell/logs/vantrell.log"};

TEST(QuitWatchdogTest, AQuitThatFinishesWithinTheBoundLeavesNothingAndEndsTheWatchAtOnce) {
  Disk disk({{spool}});
  const auto started = std::chrono::steady_clock::now();
  {
    QuitWatchdog watchdog(disk.Senses(), std::chrono::hours(1), 1ms);
    EXPECT_FALSE(watchdog.Left());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the end waited for the bound";
  EXPECT_EQ(disk.Looks(), 0u) << "the disk was looked at before the bound";
  EXPECT_TRUE(disk.Told().empty());
}

TEST(QuitWatchdogTest, ThreadsStillHeldByTheDiskAfterTheBoundTakeTheClientOffTheDesktopOnce) {
  // A named file twice (two threads write the spool), one thread whose call names no file.
  Disk disk({{spool, log, Host::DiskWait{13, spool.file}, Host::DiskWait{14, ""}}});
  QuitWatchdog watchdog(disk.Senses(), 0ms, 1ms);
  ASSERT_TRUE(TestX::WaitUntil([&] { return watchdog.Left(); }, 30s));
  const size_t looks = disk.Looks();
  EXPECT_EQ(looks, 2u) << "a thread found twice in a row is held";
  ASSERT_EQ(disk.Told().size(), 1u);
  EXPECT_EQ(disk.Told().front(),
            "The disk does not answer: the client leaves the desktop now and ends once the disk "
            "has taken what is still being written: " + spool.file + ", " + log.file +
                ", and what 1 more thread writes");
  EXPECT_EQ(QuitWatchdog::LeaveLine({Host::DiskWait{3, ""}, Host::DiskWait{4, ""}}),
            "The disk does not answer: the client leaves the desktop now and ends once the disk "
            "has taken what is still being written: what 2 threads write");
  // Once left, it looks no more.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(disk.Looks(), looks);
}

// What the disk shows at each look; none of these is a disk that holds the quit.
struct Passing {
  const char* what;
  std::vector<Waits> script;
};

class QuitWatchdogPassingTest : public testing::TestWithParam<Passing> {};

TEST_P(QuitWatchdogPassingTest, TheClientStaysOnTheDesktop) {
  Disk disk(GetParam().script);
  QuitWatchdog watchdog(disk.Senses(), 0ms, 1ms);
  ASSERT_TRUE(TestX::WaitUntil([&] { return disk.Looks() >= 20; }, 30s));
  EXPECT_FALSE(watchdog.Left());
  EXPECT_TRUE(disk.Told().empty()) << disk.Told().front();
}

std::vector<Waits> EachLookAnotherThread() {
  std::vector<Waits> script;
  for (int thread = 1; thread <= 30; ++thread) script.push_back({Host::DiskWait{thread, spool.file}});
  script.push_back({});  // and then quiet, however long the test looks
  return script;
}

INSTANTIATE_TEST_SUITE_P(
    Disks, QuitWatchdogPassingTest,
    testing::Values(
        // The quit waits for the network, not the disk.
        Passing{"nothing waits", {{}}},
        // Writes that each take their usual moment, a different thread each time.
        Passing{"short writes", EachLookAnotherThread()},
        // One thread, caught every other look: never held from one look to the next.
        Passing{"a thread that keeps writing", {{spool}, {}, {spool}, {}, {spool}, {}, {spool},
                                                {}, {spool}, {}, {spool}, {}, {spool}, {},
                                                {spool}, {}, {spool}, {}, {spool}, {}, {}}}),
    [](const testing::TestParamInfo<Passing>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

}  // namespace
