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

// The lock is a leaf and is never held while waiting for a thread to end.
class ThreadPool {
 public:
  ThreadPool() = default;

  // Threads still registered run on unjoined.
  ~ThreadPool() {
    for (auto& entry : m_threads) {
      if (entry.second->joinable()) entry.second->detach();
    }
  }

  // The lock is held from before the thread starts until it is registered, so even a thread
  // that ends at once finds its entry when it calls detachThread.
  template <typename F>
  boost::thread* createThread(F threadfunc) {
    boost::unique_lock<boost::shared_mutex> lock(m);
    auto thread = std::make_unique<boost::thread>(std::move(threadfunc));
    boost::thread* const result = thread.get();
    const boost::thread::id id = thread->get_id();
    // A live, unjoined thread keeps its identifier to itself, so the key is always new.
    m_threads.emplace(id, std::move(thread));
    return result;
  }

  // Called by a thread on its own identifier when its task is done.
  void detachThread(const boost::thread::id& id) {
    boost::unique_lock<boost::shared_mutex> lock(m);
    const auto found = m_threads.find(id);
    if (found == m_threads.end()) return;
    found->second->detach();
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
      {
        boost::unique_lock<boost::shared_mutex> lock(m);
        taken.reserve(m_threads.size());
        for (auto& entry : m_threads) taken.push_back(std::move(entry.second));
        m_threads.clear();
      }
      if (taken.empty()) return;
      for (auto& thread : taken) {
        thread->interrupt();
        thread->join();
        thread.reset();
      }
    }
  }

  std::size_t size() const {
    boost::shared_lock<boost::shared_mutex> lock(m);
    return m_threads.size();
  }

 private:
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::map<boost::thread::id, std::unique_ptr<boost::thread>> m_threads;
  mutable boost::shared_mutex m;
};
