// The small accessors of the back end's state: the tracking run, its project and time, the
// sign-in, the client status, the server's address; and the stop of a tracking run.
#include "backend/Vantrell/Backend.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/Vantrell/Server.hpp"

namespace Vantrell {

namespace {

bool IsValidStatus(ClientStatus status) { return status <= ClientOutdated; }

}  // namespace

bool Backend::isTracking() {
  boost::lock_guard<boost::mutex> guard(m_state_lock);
  return m_tracking_thread.joinable();
}

Project Backend::trackedProjectLocked() const {
  const auto found = m_projects.find(m_active_project);
  return found == m_projects.end() ? NoProject : found->second;
}

Project Backend::TrackedProject() {
  boost::lock_guard<boost::mutex> guard(m_state_lock);
  return trackedProjectLocked();
}

boost::posix_time::time_duration Backend::TrackedProjectDuration() {
  const boost::posix_time::ptime now = m_clock->NowSeconds();
  boost::lock_guard<boost::mutex> guard(m_state_lock);
  if (!m_tracking_thread.joinable() || m_last_project_start.is_not_a_date_time()) {
    return boost::posix_time::seconds(0);
  }
  return now - m_last_project_start;
}

std::string Backend::APIToken() { return Server::Instance().APIToken(); }

bool Backend::LoggedIn() { return Server::Instance().LoggedIn(); }

bool Backend::IsClientValid() {
  boost::lock_guard<boost::mutex> guard(m_state_lock);
  return IsValidStatus(m_client_status);
}

void Backend::SetEndPoint(EndPoint ep) {
  switch (ep) {
    case PRODUCTION:
      Server::Instance().SetEndPoint(m_installation.production);
      break;
    case LOCALHOST:
      Server::Instance().SetEndPoint(m_installation.localhost);
      break;
    case LOCALPOW:
      Server::Instance().SetEndPoint(m_installation.localpow);
      break;
    case STAGING:
      Server::Instance().SetEndPoint(m_installation.staging);
      break;
  }
}

void Backend::SetEndPoint(const std::string& endpoint) { Server::Instance().SetEndPoint(endpoint); }

bool Backend::releaseRunLocked() {
  if (!m_tracking_thread.joinable()) return false;
  tellRunToStopLocked();
  m_clock->Interrupt(m_tracking_thread);
  m_tracking_thread.detach();
  return true;
}

void Backend::StopTracking() {
  bool stopped = false;
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    stopped = releaseRunLocked();
  }
  if (stopped) m_platform->GUITrackingStateUpdated(false);
}

bool Backend::stopOwnRun() {
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    if (!m_tracking_thread.joinable() ||
        m_tracking_thread.get_id() != boost::this_thread::get_id()) {
      return false;
    }
    m_tracking_stop.reset();
    m_tracking_thread.detach();
  }
  m_platform->GUITrackingStateUpdated(false);
  return true;
}

}  // namespace Vantrell
