// The running threads that carry delayed tasks, registered under their identifiers so that
// they can be interrupted and joined together and a finished one can take itself out.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

// The lock is a leaf and is never held while waiting for a thread to end. A thread that takes
// itself out is not detached but kept aside until it is joined, by the next createThread or
// by joinAll, so that ended threads release their stacks and joinAll returns only once every
// thread the pool ever held has ended.
class ThreadPool {
 public:
  ThreadPool() = default;

  // Threads still registered run on unjoined.
  ~ThreadPool() {
    for (auto& entry : m_threads) {
      if (entry.second->joinable()) entry.second->detach();
    }
    for (auto& thread : m_leaving) {
      if (thread->joinable()) thread->detach();
    }
  }

  // The lock is held from before the thread starts until it is registered, so even a thread
  // that ends at once finds its entry when it calls detachThread.
  template <typename F>
  boost::thread* createThread(F threadfunc) {
    joinThreads(takeLeaving());
    boost::unique_lock<boost::shared_mutex> lock(m);
    auto thread = std::make_unique<boost::thread>(std::move(threadfunc));
    boost::thread* const result = thread.get();
    const boost::thread::id id = thread->get_id();
    // A live, unjoined thread keeps its identifier to itself, so the key is always new.
    m_threads.emplace(id, std::move(thread));
    return result;
  }

  // Called by a thread on its own identifier as the last step of its task: it leaves the
  // registered threads and is joined once it has ended.
  void detachThread(const boost::thread::id& id) {
    boost::unique_lock<boost::shared_mutex> lock(m);
    const auto found = m_threads.find(id);
    if (found == m_threads.end()) return;
    m_leaving.push_back(std::move(found->second));
    m_threads.erase(found);
  }

  // Takes effect at each thread's next interruption point; a busy thread finishes its task.
  void interruptAll() {
    boost::shared_lock<boost::shared_mutex> lock(m);
    for (auto& entry : m_threads) entry.second->interrupt();
  }

  // Threads that register while this waits (successors of finishing tasks) are taken by the
  // next pass, so it returns once none is left.
  void joinAll() {
    for (;;) {
      std::vector<std::unique_ptr<boost::thread>> taken;
      std::vector<std::unique_ptr<boost::thread>> leaving;
      {
        boost::unique_lock<boost::shared_mutex> lock(m);
        taken.reserve(m_threads.size());
        for (auto& entry : m_threads) taken.push_back(std::move(entry.second));
        m_threads.clear();
        leaving.swap(m_leaving);
      }
      if (taken.empty() && leaving.empty()) return;
      // Threads that took themselves out have done their tasks and are not interrupted.
      for (auto& thread : taken) thread->interrupt();
      joinThreads(std::move(taken));
      joinThreads(std::move(leaving));
    }
  }

  // The registered threads; those that took themselves out no longer count.
  std::size_t size() const {
    boost::shared_lock<boost::shared_mutex> lock(m);
    return m_threads.size();
  }

 private:
  friend struct ThreadPoolTestPeer;

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::vector<std::unique_ptr<boost::thread>> takeLeaving() {
    boost::unique_lock<boost::shared_mutex> lock(m);
    std::vector<std::unique_ptr<boost::thread>> taken;
    taken.swap(m_leaving);
    return taken;
  }

  // Outside the lock. A thread cannot join itself; one that left the pool and then calls in
  // again (to register a successor) runs on detached. No interruption point: a task that
  // signed the user out is marked interrupted and still registers its successor.
  static void joinThreads(std::vector<std::unique_ptr<boost::thread>> threads) {
    boost::this_thread::disable_interruption uninterruptible;
    for (auto& thread : threads) {
      if (thread->get_id() == boost::this_thread::get_id()) {
        thread->detach();
      } else if (thread->joinable()) {
        thread->join();
      }
    }
  }

  std::map<boost::thread::id, std::unique_ptr<boost::thread>> m_threads;
  // Threads that took themselves out and may still be on their way to their end.
  std::vector<std::unique_ptr<boost::thread>> m_leaving;
  mutable boost::shared_mutex m;
};
