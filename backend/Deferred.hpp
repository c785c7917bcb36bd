// The one-shot result of a delayed task: pending until it is settled once, as a success or as a
// failure carrying an exception, when it runs the callbacks registered for that outcome.
#pragma once

#include <functional>
#include <vector>

#include "backend/Exception.hpp"

// Not thread-safe: callbacks run on the thread that settles the result or registers them, and a
// caller that registers from another thread while the result may settle must serialise the two.
class Deferred {
 public:
  enum Status { PENDING = 0, SUCCESS = 1, FAILURE = 2 };

  using SuccessCallback = std::function<void()>;
  using CompleteCallback = std::function<void(Status)>;
  using FailureCallback = std::function<void(const Exception::Base&)>;

  Deferred();

  Status status() const;

  // A pending result keeps the callback; a settled one calls it at once or drops it.
  void addCallback(const SuccessCallback& callback);
  void addCallback(const CompleteCallback& callback);
  void addCallback(const FailureCallback& callback);

  // Only the first of these has an effect.
  void Success();
  void Failure(const Exception::Base& ex);

 private:
  void RunCompleteCallbacks();

  Status m_status;
  // Keeps the failure's attached values and throw location, not its concrete type.
  Exception::Base m_exception;
  std::vector<SuccessCallback> m_success_callbacks;
  std::vector<CompleteCallback> m_complete_callbacks;
  std::vector<FailureCallback> m_failure_callbacks;
};
