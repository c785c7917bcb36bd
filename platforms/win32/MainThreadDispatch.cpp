// Work posted to the main thread: the platform's PerformOnMainThread queues each operation and
// wakes the toolkit's event loop, which runs the queue in post order. The queue is ours and
// unbounded, because the toolkit's own holds only 1,023 records and refuses the rest; the loop
// is woken with one pending toolkit callback that drains everything queued by then.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include <FL/Fl.H>

#include "backend/Log.hpp"
#include "platforms/win32/MainThread.hpp"
#include "platforms/win32/W32Platform.hpp"

// The waiting caller's completion signal, on that caller's stack.
struct Completion {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
};

struct OperationInfo {
  typedef W32Platform::Operation Operation;
  Operation op;
  Completion* executed;  // null when nobody waits
};

namespace {

// Notifies under the mutex: once the waiter sees the flag it returns and its signal is gone.
void Release(Completion* executed) {
  if (executed == nullptr) return;
  std::lock_guard<std::mutex> lock(executed->mutex);
  executed->done = true;
  executed->condition.notify_all();
}

// Outlives every platform object: a toolkit callback still pending when one is destroyed finds
// the queue here, not in freed memory.
struct Dispatch {
  std::mutex mutex;
  std::deque<OperationInfo*> queue;
  bool wakePending = false;  // a drain is queued with the toolkit and has not started yet
  bool closed = false;       // the event loop has ended; nothing runs any more
};

Dispatch& State() {
  static Dispatch* const state = new Dispatch;  // never destroyed: threads may post at exit
  return *state;
}

void DrainPosted(void*);

// Called with the lock held: whether the caller has to wake the loop.
bool ClaimWake(Dispatch& state) {
  if (state.wakePending) return false;
  state.wakePending = true;
  return true;
}

void Wake() {
  // The toolkit wakes the loop even when its own queue is full and refuses the callback; the
  // check installed on the main thread then drains instead.
  if (Fl::awake(&DrainPosted, nullptr) != 0) {
    Dispatch& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.wakePending = false;
  }
}

// Runs what is queued, one record at a time. Before each record runs, a further drain is
// queued while records remain, so that an operation which opens a modal window (and so a
// nested loop) does not hold back the records behind it.
void DrainPosted(void*) {
  Dispatch& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.wakePending = false;
  }
  for (;;) {
    OperationInfo* info = nullptr;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.closed || state.queue.empty()) return;
      info = state.queue.front();
      state.queue.pop_front();
      if (!state.queue.empty()) wake = ClaimWake(state);
    }
    if (wake) Wake();
    _PerformOnMainThread(info);
  }
}

// At every pass of the main loop: drains what a refused wake-up left behind.
void DrainLeftBehind(void*) {
  Dispatch& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.wakePending || state.queue.empty()) return;
  }
  DrainPosted(nullptr);
}

}  // namespace

void _PerformOnMainThread(OperationInfo* info) {
  try {
    info->op();
  } catch (...) {
    LOG_DEBUG("Exception throw in PerformOnMainThread!!");
  }
  Release(info->executed);
  delete info;
}

void W32Platform::PerformOnMainThread(GUICallback callback) {
  PerformOnMainThread(Operation(callback), false);
}

void W32Platform::PerformOnMainThread(Operation op, bool waitForCompletion) {
  LOG_DEBUG("Perform OnMain Thread");
  if (waitForCompletion && std::this_thread::get_id() == main_thread) {
    op();
    return;
  }
  Completion completion;
  Dispatch& state = State();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.closed) {
      LOG_DEBUG("Work posted to the main thread after its event loop ended is dropped");
      return;
    }
    state.queue.push_back(new OperationInfo{std::move(op), waitForCompletion ? &completion : nullptr});
    wake = ClaimWake(state);
  }
  if (wake) Wake();
  if (!waitForCompletion) return;
  std::unique_lock<std::mutex> lock(completion.mutex);
  completion.condition.wait(lock, [&completion] { return completion.done; });
}

void W32Platform::OpenMainThreadDispatch() {
  // The toolkit's wake-up channel exists once the main thread has taken the toolkit's lock.
  static std::once_flag prepared;
  std::call_once(prepared, [] {
    Fl::lock();
    Fl::add_check(&DrainLeftBehind, nullptr);
  });
  Dispatch& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.closed = false;
}

void W32Platform::CloseMainThreadDispatch() {
  Dispatch& state = State();
  std::deque<OperationInfo*> dropped;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.closed = true;
    dropped.swap(state.queue);
  }
  if (!dropped.empty())
    LOG_DEBUG("The event loop has ended; " << dropped.size()
                                           << " operations posted to the main thread are dropped");
  for (OperationInfo* info : dropped) {
    Release(info->executed);
    delete info;
  }
}
