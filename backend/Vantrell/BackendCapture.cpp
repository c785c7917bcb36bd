// The capture thread: it serves the tracking runs' screenshot requests, writes one JPEG file
// per monitor into the local storage folder and queues it for upload.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"

namespace Vantrell {

namespace {

// Names tried for one screenshot before it is dropped; only a folder filled with planted
// names runs out of them.
const int kScreenNameAttempts = 100;

}  // namespace

void Backend::captureThreadProc(std::shared_ptr<ClockTicket> ticket) {
  ClockThreadScope clock_scope(std::move(ticket));
  VANTRELL_PROTECTED_BEGIN
  Log::SetupThread("capture");
  LOG_DEBUG("Capture Thread Start");
  // Set when the interruption arrived together with a request: that request is still
  // served, and the thread ends at its next wait.
  bool stopping = false;
  for (;;) {
    Clock::Lock lock(m_capture_lock);
    while (!m_capture_callback) {
      if (stopping) {
        LOG_DEBUG("Capture Thread Interrupt");
        return;
      }
      LOG_DEBUG("Lock Check");
      try {
        m_clock->Wait(lock, m_capture_cond);
      } catch (const boost::thread_interrupted&) {
        if (!m_capture_callback) {
          LOG_DEBUG("Capture Thread Interrupt");
          return;
        }
        stopping = true;
      } catch (...) {
        LOG_DEBUG("Failed to catch interrupt");
      }
    }
    LOG_DEBUG("Capture Screen");
    // The request is taken and the lock let go through the capture, whose files and spool
    // rows may wait on the disk: a tracking pass that asks meanwhile never waits for them,
    // and its request is served by the next repetition.
    const Platform::ScreenCallback request = m_capture_callback;
    m_capture_callback.clear();
    // The last request of a run that ended: its upload goes at once, past the spread.
    const bool flush = m_capture_flush;
    m_capture_flush = false;
    lock.unlock();
    // A failing capture costs its own request only; the thread goes on serving the next.
    try {
      m_platform->CaptureDesktop(request);
    } catch (const boost::thread_interrupted&) {
      stopping = true;
    } catch (const std::exception& e) {
      LOG_ERROR_EX(e, "Capture failed, its request is dropped: type: " << Exception::TypeName(e)
                                                                      << " what: " << e.what());
    } catch (...) {
      LOG_ERROR("Capture failed, its request is dropped");
    }
    if (flush) {
      FlushNetwork();
    } else {
      NotifyNetwork();
    }
  }
  VANTRELL_PROTECTED_END_IGNORING
  LOG_DEBUG("Capture Thread Stop");
}

std::string Backend::screenFileName(const boost::posix_time::ptime& now, int x, int y,
                                    int& counter) {
  const boost::gregorian::date day = now.date();
  const boost::posix_time::time_duration time = now.time_of_day();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d%02d%02d-", static_cast<int>(day.year()),
                static_cast<int>(day.month()), static_cast<int>(day.day()),
                static_cast<int>(time.hours()), static_cast<int>(time.minutes()),
                static_cast<int>(time.seconds()));
  const std::string base = std::string(stamp) + std::to_string(x) + "x" + std::to_string(y);

  // Two captures within one second (requests for two projects) would otherwise share a
  // name, and the second would overwrite a file whose record is still queued. Only this
  // thread adds screenshots, so a name found free stays free until its record is queued.
  boost::lock_guard<boost::mutex> guard(m_resource_lock);
  auto queued = [this](const std::string& name) {
    for (const ScreenData& item : m_screen_queue) {
      if (item.filename == name) return true;
    }
    return false;
  };
  auto numbered = [&base](int n) {
    return n == 0 ? base + ".jpg" : base + "-" + std::to_string(n) + ".jpg";
  };
  while (queued(numbered(counter))) ++counter;
  return numbered(counter);
}

void Backend::PushScreenShot(uint32_t project_id, const boost::posix_time::ptime& slot,
                             const boost::posix_time::ptime& now, const SignInStamp& stamp,
                             const ImageHandling::ImageData& image, int quality) {
  // The file is always a new one: whatever already has the name (a link planted in the
  // folder, a file left by someone else) is never written through; the next name is taken.
  const boost::filesystem::path& folder = m_platform->LocalStorage();
  std::string name;
  int fd = -1;
  for (int counter = 0, attempts = 0; !folder.empty() && attempts < kScreenNameAttempts;
       ++counter, ++attempts) {
    name = screenFileName(now, image.screen.x, image.screen.y, counter);
    LOG_DEBUG("Saving to filename " << name);
    fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    LOG_DEBUG("Failed to OpenFile");
    return;
  }
  const bool written = ImageHandling::saveImageToJPEGFile(image, fd, quality);
  const int write_error = errno;
  // Closed before the record is queued, so the network thread only ever sees whole files.
  const bool closed = ::close(fd) == 0;
  const int why = written ? errno : write_error;
  if (!written || !closed) {
    if (!written && write_error == 0) {
      LOG_ERROR("Screenshot " << name << " cannot be encoded; it is dropped");
    } else {
      LOG_ERROR("Screenshot " << name << " cannot be written (" << std::strerror(why)
                              << "); it is dropped");
    }
    ::unlink((folder / name).c_str());
    return;
  }

  ScreenData data;
  data.project_id = project_id;
  data.time_slot = slot;
  data.recorded_at = now;
  data.screen = image.screen;
  data.filename = name;
  data.signin = stamp.signin;
  data.account = stamp.account;
  data.server = stamp.server;
  PostToNetwork(data);
  LOG_DEBUG("Pushed Screen Shot");
}

}  // namespace Vantrell
