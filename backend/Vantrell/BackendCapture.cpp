// The capture thread: it serves the tracking runs' screenshot requests, writes one JPEG file
// per monitor into the local storage folder and queues it for upload.
#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"

namespace Vantrell {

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
    // The lock stays held through the capture: a request made meanwhile waits and is served
    // by the next repetition.
    const Platform::ScreenCallback request = m_capture_callback;
    m_platform->CaptureDesktop(request);
    m_capture_callback.clear();
    NotifyNetwork();
  }
  VANTRELL_PROTECTED_END_IGNORING
  LOG_DEBUG("Capture Thread Stop");
}

std::string Backend::screenFileName(const boost::posix_time::ptime& now, int x, int y) {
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
  std::string name = base + ".jpg";
  for (int counter = 1; queued(name); ++counter) {
    name = base + "-" + std::to_string(counter) + ".jpg";
  }
  return name;
}

void Backend::PushScreenShot(uint32_t project_id, const boost::posix_time::ptime& slot,
                             const boost::posix_time::ptime& now,
                             const ImageHandling::ImageData& image, int quality) {
  const std::string name = screenFileName(now, image.screen.x, image.screen.y);
  LOG_DEBUG("Saving to filename " << name);
  std::unique_ptr<std::ostream> file;
  m_platform->CreateStorageFile(name, file);
  if (!file || file->fail() || file->bad()) {
    LOG_DEBUG("Failed to OpenFile");
    return;
  }
  ImageHandling::saveImageToJPEGFile(image, file.get(), quality);
  // Closed before the record is queued, so the network thread only ever sees whole files.
  file.reset();

  ScreenData data;
  data.project_id = project_id;
  data.time_slot = slot;
  data.recorded_at = now;
  data.screen = image.screen;
  data.filename = name;
  PostToNetwork(data);
  LOG_DEBUG("Pushed Screen Shot");
}

}  // namespace Vantrell
