// The thread pool: threads that end at once still find their entry, interrupted sleepers stay
// registered until joined, joinAll waits for busy threads and their successors, changes wait
// for a holder of the lock while interruptAll calls overlap, and many threads creating,
// detaching and interrupting at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "backend/ThreadPool.hpp"

// The pool's lock, for tests that hold it from outside.
struct ThreadPoolTestPeer {
  static boost::shared_mutex& Lock(ThreadPool& pool) { return pool.m; }
};

namespace {

// Generous: the tests wait for other threads, never for a time.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that threads wait at until the test opens it; waiting is no interruption point.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Sleeps as a delayed task does before it runs; true when it was interrupted.
bool InterruptibleSleep(boost::posix_time::time_duration length) {
  try {
    boost::this_thread::sleep(length);
    return false;
  } catch (const boost::thread_interrupted&) {
    return true;
  }
}

TEST(ThreadPoolTest, ThreadsThatEndAtOnceStillFindTheirEntries) {
  ThreadPool pool;
  const int kThreads = 200;
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i) {
    pool.createThread([&pool, &done] {
      pool.detachThread(boost::this_thread::get_id());
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return done == kThreads; }));
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ThreadPoolTest, DetachingAnUnknownIdentifierChangesNothing) {
  ThreadPool pool;
  Gate gate;
  boost::thread* thread = pool.createThread([&gate] { gate.wait(); });
  ASSERT_NE(thread, nullptr);
  pool.detachThread(boost::this_thread::get_id());
  pool.detachThread(boost::thread::id());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(thread->joinable());
  gate.open();
  pool.joinAll();
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ThreadPoolTest, InterruptedSleeperStaysRegisteredUntilJoined) {
  ThreadPool pool;
  std::atomic<bool> interrupted{false};
  std::atomic<bool> ended{false};
  pool.createThread([&] {
    interrupted = InterruptibleSleep(boost::posix_time::hours(1));
    ended = true;  // ends without taking itself out, as an interrupted task does
  });

  pool.interruptAll();
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(pool.size(), 1u);
  pool.interruptAll();  // on a thread that has ended: no effect
  EXPECT_EQ(pool.size(), 1u);

  pool.joinAll();
  EXPECT_EQ(pool.size(), 0u);
  pool.joinAll();  // empty
  pool.interruptAll();
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ThreadPoolTest, JoinAllWaitsForBusyThreadThatDetachesItself) {
  ThreadPool pool;
  Gate gate;
  std::atomic<bool> finished{false};
  std::atomic<bool> joined{false};
  pool.createThread([&] {
    gate.wait();  // busy in its task: the interruption does not stop it
    pool.detachThread(boost::this_thread::get_id());
    finished = true;
  });

  std::thread joiner([&] {
    pool.joinAll();
    joined = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return pool.size() == 0; }));  // joinAll has taken the entry
  EXPECT_FALSE(joined);
  gate.open();
  joiner.join();

  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ThreadPoolTest, JoinAllTakesASuccessorRegisteredWhileItWaits) {
  ThreadPool pool;
  Gate gate;
  std::atomic<bool> successorInterrupted{false};
  std::atomic<bool> successorEnded{false};
  pool.createThread([&] {
    gate.wait();
    pool.createThread([&] {
      successorInterrupted = InterruptibleSleep(boost::posix_time::hours(1));
      successorEnded = true;
    });
    pool.detachThread(boost::this_thread::get_id());
  });

  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    pool.joinAll();
    joined = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return pool.size() == 0; }));
  EXPECT_FALSE(joined);
  gate.open();
  joiner.join();

  EXPECT_TRUE(successorEnded);
  EXPECT_TRUE(successorInterrupted);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ThreadPoolTest, DestroyingThePoolLeavesRunningThreadsRunning) {
  Gate gate;
  std::atomic<bool> finished{false};
  {
    ThreadPool pool;
    pool.createThread([&] {
      gate.wait();
      finished = true;
    });
  }
  gate.open();
  EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
}

// Long enough for a caller that would not wait for the lock to have passed it.
void GiveWaitersAChance() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

TEST(ThreadPoolTest, ChangesWaitForAHolderOfTheLock) {
  ThreadPool pool;
  Gate gate;
  std::atomic<bool> created{false};
  std::atomic<bool> started{false};
  std::atomic<bool> interrupted{false};
  boost::thread* first = pool.createThread([&gate] { gate.wait(); });
  const boost::thread::id firstId = first->get_id();
  std::vector<std::thread> callers;
  {
    boost::unique_lock<boost::shared_mutex> held(ThreadPoolTestPeer::Lock(pool));
    callers.emplace_back([&] {
      pool.createThread([&] { started = true; });
      created = true;
    });
    callers.emplace_back([&] {
      pool.interruptAll();
      interrupted = true;
    });
    GiveWaitersAChance();
    EXPECT_FALSE(created);
    EXPECT_FALSE(started);
    EXPECT_FALSE(interrupted);
  }
  EXPECT_TRUE(WaitUntil([&] { return created && started && interrupted; }));
  for (auto& caller : callers) caller.join();

  // The same for a thread that takes itself out while the lock is held.
  std::atomic<bool> detached{false};
  {
    boost::unique_lock<boost::shared_mutex> held(ThreadPoolTestPeer::Lock(pool));
    std::thread detacher([&] {
      pool.detachThread(firstId);
      detached = true;
    });
    GiveWaitersAChance();
    EXPECT_FALSE(detached);
    held.unlock();
    detacher.join();
  }
  EXPECT_TRUE(detached);
  gate.open();
  pool.joinAll();
  EXPECT_EQ(pool.size(), 0u);
}

// interruptAll only reads the pool: several run at once, beside any other shared holder, while
// a change still waits for all of them.
TEST(ThreadPoolTest, InterruptAllCallsOverlapWithSharedHolders) {
  ThreadPool pool;
  std::atomic<int> sleepersInterrupted{0};
  for (int i = 0; i < 3; ++i) {
    pool.createThread([&] {
      if (InterruptibleSleep(boost::posix_time::hours(1))) ++sleepersInterrupted;
    });
  }
  std::atomic<int> interruptsDone{0};
  std::atomic<bool> created{false};
  std::thread creator;
  {
    boost::shared_lock<boost::shared_mutex> held(ThreadPoolTestPeer::Lock(pool));
    std::vector<std::thread> interrupters;
    for (int i = 0; i < 2; ++i) {
      interrupters.emplace_back([&] {
        pool.interruptAll();
        ++interruptsDone;
      });
    }
    // Both finish while this shared holder still holds the lock.
    EXPECT_TRUE(WaitUntil([&] { return interruptsDone == 2; }));
    for (auto& interrupter : interrupters) interrupter.join();
    creator = std::thread([&] {
      pool.createThread([] {});
      created = true;
    });
    GiveWaitersAChance();
    EXPECT_FALSE(created);
  }
  creator.join();
  EXPECT_TRUE(created);
  EXPECT_TRUE(WaitUntil([&] { return sleepersInterrupted == 3; }));
  pool.joinAll();
  EXPECT_EQ(pool.size(), 0u);
}

// Tasks as the back end runs them, started, finished, interrupted and signed out from several
// threads at once; ThreadSanitizer checks the locking.
TEST(ThreadPoolTest, ManyThreadsCreateDetachAndInterruptAtOnce) {
  ThreadPool pool;
  std::atomic<int> finished{0};
  std::atomic<int> interrupted{0};
  std::atomic<int> started{0};
  auto task = [&](int n) {
    return [&, n] {
      ++started;
      if (InterruptibleSleep(boost::posix_time::milliseconds(n % 3))) {
        ++interrupted;
        return;  // stays registered
      }
      if (n % 17 == 0) pool.interruptAll();  // a task that signs the user out
      pool.detachThread(boost::this_thread::get_id());
      ++finished;
    };
  };

  const int kCallers = 4;
  const int kTasksEach = 50;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kTasksEach; ++i) {
        pool.createThread(task(c * kTasksEach + i));
        if (i % 10 == 9) pool.interruptAll();
        (void)pool.size();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  pool.interruptAll();
  pool.joinAll();

  EXPECT_EQ(pool.size(), 0u);
  const int total = kCallers * kTasksEach;
  // Every joined thread has ended; detached ones may still be on their way out.
  ASSERT_TRUE(WaitUntil([&] { return finished + interrupted == total; }));
  EXPECT_EQ(started, total);
}

}  // namespace
