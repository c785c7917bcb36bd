// Settling a deferred result and running its callbacks in registration order.
#include "backend/Deferred.hpp"

// A callback that throws leaves the rest of its list in place: the status is already final, so
// they never run, and the exception reaches whoever settled or registered.

Deferred::Deferred() : m_status(PENDING) {}

Deferred::Status Deferred::status() const { return m_status; }

void Deferred::addCallback(const SuccessCallback& callback) {
  if (m_status == PENDING) {
    m_success_callbacks.push_back(callback);
  } else if (m_status == SUCCESS) {
    callback();
  }
}

void Deferred::addCallback(const CompleteCallback& callback) {
  if (m_status == PENDING) {
    m_complete_callbacks.push_back(callback);
  } else {
    callback(m_status);
  }
}

void Deferred::addCallback(const FailureCallback& callback) {
  if (m_status == PENDING) {
    m_failure_callbacks.push_back(callback);
  } else if (m_status == FAILURE) {
    callback(m_exception);
  }
}

void Deferred::Success() {
  if (m_status != PENDING) return;
  m_status = SUCCESS;
  for (const SuccessCallback& callback : m_success_callbacks) callback();
  m_success_callbacks.clear();
  m_failure_callbacks.clear();
  RunCompleteCallbacks();
}

void Deferred::Failure(const Exception::Base& ex) {
  if (m_status != PENDING) return;
  m_status = FAILURE;
  m_exception = ex;
  m_success_callbacks.clear();
  for (const FailureCallback& callback : m_failure_callbacks) callback(m_exception);
  m_failure_callbacks.clear();
  RunCompleteCallbacks();
}

void Deferred::RunCompleteCallbacks() {
  for (const CompleteCallback& callback : m_complete_callbacks) callback(m_status);
  m_complete_callbacks.clear();
}
