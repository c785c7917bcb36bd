// The network thread: it sends every queued activity record and then every queued
// screenshot of the signed-in account, oldest first, and decides per item whether it is done
// (and leaves the spool), kept or tried again after a pause that grows while the server stays
// out of reach.
#include <algorithm>
#include <functional>
#include <type_traits>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Backoff.hpp"
#include "backend/Vantrell/Server.hpp"

namespace Vantrell {

namespace {

using boost::posix_time::time_duration;

// Marks the end of the network thread for shutdown's bounded wait, as the thread's last act.
class NetworkEnd {
 public:
  NetworkEnd(Clock& clock, boost::mutex& lock, boost::condition_variable& cond, bool& ended)
      : m_clock(clock), m_lock(lock), m_cond(cond), m_ended(ended) {}
  ~NetworkEnd() {
    {
      boost::lock_guard<boost::mutex> guard(m_lock);
      m_ended = true;
    }
    m_clock.NotifyAll(m_cond);
  }

 private:
  Clock& m_clock;
  boost::mutex& m_lock;
  boost::condition_variable& m_cond;
  bool& m_ended;
};

}  // namespace

void Backend::networkThreadProc(std::shared_ptr<ClockTicket> ticket) {
  NetworkEnd end(*m_clock, m_resource_lock, m_network_end_cond, m_network_ended);
  ClockThreadScope clock_scope(std::move(ticket));
  VANTRELL_PROTECTED_BEGIN
  Log::SetupThread("network");
  LOG_DEBUG("Thread Start");
  // Only shutdown ends the thread: a failure that escapes the loop is logged and the loop
  // starts again after a pause, with every item still queued.
  for (;;) {
    try {
      networkLoop();
      return;
    } catch (const boost::thread_interrupted&) {
      LOG_DEBUG("Thread Interrupt");
      return;
    } catch (const std::exception& e) {
      LOG_ERROR_EX(e, "Upload loop failed, restarting it: " << Exception::TypeName(e)
                                                            << " what: " << e.what());
    } catch (...) {
      LOG_ERROR("Upload loop failed, restarting it");
    }
    try {
      m_clock->SleepFor(boost::posix_time::seconds(1));
    } catch (const boost::thread_interrupted&) {
      LOG_DEBUG("Thread Interrupt");
      return;
    }
  }
  VANTRELL_PROTECTED_END_IGNORING
  LOG_DEBUG("Thread Stop");
}

bool Backend::hasSendableLocked() const {
  auto own = [this](const auto& item) { return sendableLocked(item); };
  return std::any_of(m_activity_queue.begin(), m_activity_queue.end(), own) ||
         (noRecordOnItsWayLocked() &&
          std::any_of(m_screen_queue.begin(), m_screen_queue.end(), own));
}

bool Backend::noRecordOnItsWayLocked() const {
  return m_writer.posts_in_flight == 0 && m_stopping_runs == 0;
}

void Backend::networkLoop() {
  RetryPause pause;
  UploadSpread spread(m_installation.upload_spread_s);
  uint64_t generation = 0;
  // Set when the interruption arrived together with work: what is queued and uploadable is
  // still sent, and the thread ends at its next wait or after a transport failure.
  bool stopping = false;
  for (;;) {
    Clock::Lock lock(m_resource_lock);
    // Whether the last wait found the thread free to send with nothing to send, and the
    // sign-in count then: what ends such a wait was queued while the uploads were idle.
    bool was_idle = false;
    uint64_t idle_generation = 0;
    while (m_resource_paused || !hasSendableLocked()) {
      if (stopping) {
        LOG_DEBUG("Thread Interrupt");
        return;
      }
      was_idle = !m_resource_paused;
      idle_generation = m_resume_generation;
      LOG_DEBUG("Lock Check");
      try {
        m_clock->Wait(lock, m_resource_cond);
      } catch (const boost::thread_interrupted&) {
        if (m_resource_paused || !hasSendableLocked()) {
          LOG_DEBUG("Thread Interrupt");
          return;
        }
        stopping = true;
      }
    }
    LOG_DEBUG("Condition Triggered");
    // Clients whose clocks agree queue their records in the same second of every slot; a
    // random delay keeps them from reaching the server together. What a sign-in releases and
    // what the user waits for (the end of a run, a quit) goes at once.
    if (was_idle && !stopping && !m_send_now && !spread.AtOnce() &&
        m_resume_generation == idle_generation) {
      const time_duration delay = spread.Next();
      LOG_DEBUG("Uploads spread: sending in " << delay.total_milliseconds() << " ms");
      if (!retryPause(lock, delay, idle_generation)) stopping = true;
    }
    m_send_now = false;

    // The oldest queued item of the current sign-in or of its account; items of other
    // sign-ins stay where they are without holding it back.
    auto next = [this](auto& queue) {
      return std::find_if(queue.begin(), queue.end(),
                          [this](const auto& item) { return sendableLocked(item); });
    };

    // One attempt on an item, which stays queued while it is sent; a settled item leaves the
    // spool before the queue, and a screenshot's row before its file. Returns false when the
    // thread is to end.
    auto settle = [&](Attempt outcome, auto& queue, uint64_t key) {
      if (outcome == Attempt::Interrupted) {
        LOG_DEBUG("Thread Interrupt");
        return false;
      }
      if (outcome == Attempt::Delivered) settleDelivered(queue, key);
      lock.lock();
      m_uploading_screen = 0;
      if (m_resume_generation != generation) {
        generation = m_resume_generation;
        pause.Reset();
      }
      if (outcome == Attempt::Retry) {
        if (stopping) {
          LOG_DEBUG("Thread Interrupt");
          return false;
        }
        const time_duration wait = pause.Next(m_retry_after_seconds);
        LOG_DEBUG("Retrying upload in " << wait.total_milliseconds() << " ms");
        const bool go_on = retryPause(lock, wait, generation);
        // A flush that ended the pause asked for one attempt now, not for every later one.
        m_send_now = false;
        return go_on;
      }
      pause.Reset();
      return true;
    };

    for (auto it = next(m_activity_queue); !m_resource_paused && it != m_activity_queue.end();
         it = next(m_activity_queue)) {
      const ActivityData item = *it;
      const std::string signin = m_send_signin;
      lock.unlock();
      LOG_DEBUG("Uploading Activity Data:" << item.reading.tracked);
      if (!settle(uploadActivity(item, signin), m_activity_queue, item.queue_key)) return;
    }

    // Activity records go first: one queued while a screenshot waits out a retry pause is
    // sent before that screenshot is tried again.
    // And a record still with the spool writer, or still with a run that was told to stop,
    // goes before any screenshot.
    for (auto it = next(m_screen_queue); !m_resource_paused && it != m_screen_queue.end() &&
                                         next(m_activity_queue) == m_activity_queue.end() &&
                                         noRecordOnItsWayLocked();
         it = next(m_screen_queue)) {
      const ScreenData item = *it;
      const std::string signin = m_send_signin;
      m_uploading_screen = item.spool_id;
      lock.unlock();
      LOG_DEBUG("Uploading Screen Data:" << item.filename);
      if (!settle(uploadScreen(item, signin), m_screen_queue, item.queue_key)) return;
    }
  }
}

bool Backend::retryPause(Clock::Lock& lock, const time_duration& span,
                         uint64_t resume_generation) {
  // Measured on the steady clock, so that a wall clock set back does not stretch it. Ended
  // early by a sign-in (ResumeNetwork), a sign-out (the thread then waits paused) or a flush
  // (FlushNetwork); new items queued meanwhile do not end it.
  try {
    m_clock->WaitSteadyFor(lock, m_resource_cond, span, [&] {
      return m_resource_paused || m_resume_generation != resume_generation || m_send_now;
    });
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("Thread Interrupt");
    return false;
  }
  return true;
}

void Backend::removeScreenFile(const std::string& filename) {
  try {
    m_platform->DeleteStorageFile(filename);
  } catch (const std::exception& e) {
    // The server has the screenshot; a file that cannot be removed must not hold back the
    // queue or end the thread.
    LOG_ERROR_EX(e, "Failed to delete screenshot file " << filename << ": " << e.what());
  }
}

Backend::Attempt Backend::attemptUpload(const std::function<void()>& send) {
  m_retry_after_seconds = -1;
  try {
    send();
    return Attempt::Delivered;
  } catch (const Exception::NetworkError& e) {
    LOG_ERROR_EX(e, "Network Error: " << Exception::GetResultText(e));
    m_platform->GUIGenericError(&e);
    if (boost::this_thread::interruption_requested()) return Attempt::Interrupted;
    return Attempt::Retry;
  } catch (const Exception::BadRequestError& e) {
    // Only a server that judged the item may cost it; a busy, failing or redirecting one
    // leaves it at the head until the server is back.
    if (IsTransientStatus(Exception::GetResultCode(e))) {
      LOG_ERROR_EX(e, "Server unavailable: " << Exception::GetResultCode(e) << " : "
                                            << Exception::GetErrorMessage(e));
      m_platform->GUIGenericError(&e);
      m_retry_after_seconds = Exception::GetRetryAfter(e);
      if (boost::this_thread::interruption_requested()) return Attempt::Interrupted;
      return Attempt::Retry;
    }
    LOG_ERROR_EX(e, "Error uploading data: " << Exception::GetResultCode(e) << " : "
                                             << Exception::GetErrorMessage(e));
    m_platform->GUIGenericError(&e);
    return Attempt::Delivered;
  } catch (const Exception::UnauthorizedError& e) {
    LOG_ERROR_EX(e, "Unauthorized: " << Exception::GetResultCode(e) << " : "
                                     << Exception::GetErrorMessage(e));
    Logout();
    m_platform->GUINeedsAuthentication(&e);
    return Attempt::Kept;
  } catch (const boost::property_tree::json_parser::json_parser_error& e) {
    // Status 200 or 201: the server took the item; only its reply is unreadable.
    LOG_ERROR_EX(e, "Upload accepted with an unreadable reply: " << e.what());
    return Attempt::Delivered;
  } catch (const std::exception& e) {
    // Unknown failures keep the item and are retried after a pause, like a lost connection.
    LOG_ERROR_EX(e, "Upload failed: " << Exception::TypeName(e) << " what: " << e.what());
    return Attempt::Retry;
  }
}

Backend::Attempt Backend::uploadActivity(const ActivityData& item, const std::string& signin) {
  return attemptUpload([&]() {
    Server::Instance().PutActivity(item.project_id, item.start, item.reading.keyboard,
                                   item.reading.mouse, item.reading.overall,
                                   item.reading.tracked, signin);
  });
}

Backend::Attempt Backend::uploadScreen(const ScreenData& item, const std::string& signin) {
  std::unique_ptr<std::istream> file;
  int64_t size = -1;
  // The spool opens only a regular file of its folder, never what a link there points to.
  if (m_spool) {
    m_spool->OpenScreenFile(item.filename, file, size);
  } else {
    m_platform->OpenStorageFile(item.filename, file, size);
  }
  if (!file || file->fail() || file->bad() || size < 0) {
    // Without its length the file cannot be sent, and kept at the head it would hold back
    // every later screenshot.
    LOG_ERROR("Screenshot file cannot be read, dropping it: " << item.filename);
    return Attempt::Delivered;
  }
  // The stream is closed when this returns, before the file is deleted.
  return attemptUpload([&]() {
    Server::Instance().PutScreen(item.project_id, item.time_slot, item.recorded_at, *file, size,
                                 item.screen, signin);
  });
}

}  // namespace Vantrell
