// Delayed tasks and the periodic work they carry: the user and project-list refreshes and
// the client-version check.
#include <cctype>
#include <cstdlib>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Utility.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Backoff.hpp"
#include "backend/Vantrell/Server.hpp"
#include "backend/Vantrell/Version.hpp"

namespace Vantrell {

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::property_tree::ptree;

// After the grace period, transfers are aborted again this often while tasks remain, since a
// task may start a new one.
const boost::posix_time::time_duration kAbortRepeat = boost::posix_time::seconds(1);

std::string Child(const ptree& tree, const std::string& key, const std::string& fallback) {
  const auto found = tree.find(key);
  return found == tree.not_found() ? fallback : found->second.data();
}

// A decimal number with blanks around it allowed; 0 for anything else.
float ReadFloat(const std::string& text) {
  const char* const begin = text.c_str();
  char* end = nullptr;
  const float value = std::strtof(begin, &end);
  if (end == begin) return 0;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  return *end == '\0' ? value : 0;
}

}  // namespace

std::shared_ptr<Deferred> Backend::PerformCallback(const boost::posix_time::time_duration& delay,
                                                   const PerformCallbackType& callback,
                                                   const std::string& debug_name) {
  LOG_DEBUG("Perform Callback Start: " << debug_name);
  auto deferred = std::make_shared<Deferred>();
  m_deferred_threads.createThread(boost::bind(&Backend::performCallbackThreadProc, this, deferred,
                                              delay, callback, debug_name,
                                              m_clock->NewThreadTicket()));
  return deferred;
}

void Backend::performCallbackThreadProc(std::shared_ptr<Deferred> deferred,
                                        boost::posix_time::time_duration delay,
                                        PerformCallbackType callback,
                                        const std::string& debug_name,
                                        std::shared_ptr<ClockTicket> ticket) {
  ClockThreadScope clock_scope(std::move(ticket));
  VANTRELL_PROTECTED_BEGIN
  Log::SetupThread("performCallback[" + debug_name + "]");
  bool interrupted = false;
  try {
    LOG_DEBUG("Sleeping for " << delay.total_seconds());
    m_clock->SleepFor(boost::posix_time::milliseconds(delay.total_milliseconds()));
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("Callback interrupted");
    interrupted = true;
  }
  if (!interrupted) {
    LOG_DEBUG("Calling callback");
    bool succeeded = false;
    try {
      callback();
      succeeded = true;
    } catch (const Exception::Base& e) {
      deferred->Failure(e);
    } catch (...) {
      deferred->Failure(Exception::Base());
    }
    if (succeeded) deferred->Success();
  }
  VANTRELL_PROTECTED_END_IGNORING
  // Interrupted and failed tasks leave too: sign-outs would otherwise pile up ended threads,
  // and shutdown waits for the pool to empty.
  taskThreadEnds();
}

void Backend::taskThreadEnds() {
  try {
    m_deferred_threads.detachThread(boost::this_thread::get_id());
    boost::lock_guard<boost::mutex> guard(m_tasks_lock);
    m_clock->NotifyAll(m_tasks_cond);
  } catch (const std::exception& e) {
    LOG_ERROR_EX(e, "Delayed task could not leave the pool: " << e.what());
  }
}

void Backend::endDelayedTasks(const boost::posix_time::time_duration& grace_end) {
  m_deferred_threads.interruptAll();
  {
    Clock::Lock lock(m_tasks_lock);
    bool aborted = false;
    while (m_deferred_threads.size() > 0) {
      const boost::posix_time::time_duration left = grace_end - m_clock->Steady();
      const boost::posix_time::time_duration wait = aborted ? kAbortRepeat : left;
      if (!m_clock->WaitFor(lock, m_tasks_cond, wait) && m_deferred_threads.size() > 0) {
        if (!aborted) LOG_INFO("Delayed task still in a server call at shutdown, aborting it");
        NetworkAccess::AbortAllTransfers();
        aborted = true;
      }
      // A task that finished its call may have scheduled a successor meanwhile.
      m_deferred_threads.interruptAll();
    }
  }
  m_deferred_threads.joinAll();
}

void Backend::RefreshProjects() {
  try {
    LOG_DEBUG("Refresh Projects");
    const ProjectMap projects = Server::Instance().GetProjects();
    bool stopped = false;
    Project tracked;
    {
      boost::lock_guard<boost::mutex> guard(m_state_lock);
      m_projects = projects;
      LOG_DEBUG("Current projects: " << m_projects.size());
      if (m_projects.find(m_active_project) == m_projects.end()) {
        // Stopped under the same lock as the test, so that a run the user starts
        // meanwhile is not the one stopped.
        if (m_tracking_thread.joinable()) {
          LOG_INFO("Current tracked project is no longer valid. Tracking stopped");
          stopped = releaseRunLocked();
        }
        m_active_project = 0;
      }
      tracked = trackedProjectLocked();
    }
    if (stopped) m_platform->GUITrackingStateUpdated(false);
    m_platform->GUIProjectListUpdated(projects, tracked);
    PerformCallback(minutes(5), boost::bind(&Backend::RefreshProjects, this), "RefreshProjects");
  } catch (const Exception::NetworkError& e) {
    LOG_ERROR_EX(e, "Network Error: " << Exception::GetResultText(e));
    m_platform->GUIGenericError(&e);
    PerformCallback(minutes(10), boost::bind(&Backend::RefreshProjects, this), "RefreshProjects");
  } catch (const Exception::BadRequestError& e) {
    LOG_ERROR_EX(e, "Bad Request: " << Exception::GetResultCode(e) << " : "
                                    << Exception::GetErrorMessage(e));
    m_platform->GUIGenericError(&e);
    // A server that is down or busy has not refused the list: ask again as after a lost
    // connection, or the list would stay stale until the next sign-in.
    if (IsTransientStatus(Exception::GetResultCode(e))) {
      PerformCallback(minutes(10), boost::bind(&Backend::RefreshProjects, this), "RefreshProjects");
    }
  } catch (const Exception::UnauthorizedError& e) {
    LOG_ERROR_EX(e, "Unauthorized: " << Exception::GetResultCode(e) << " : "
                                     << Exception::GetErrorMessage(e));
    Logout();
    m_platform->GUINeedsAuthentication(&e);
  } catch (const std::exception& e) {
    // A reply that cannot be read (no JSON, nested too deeply) refuses nothing: the list is
    // asked for again as after a lost connection, or it would stay stale until the next
    // sign-in. The parser's text names the fault and the line, never the reply's content.
    LOG_ERROR_EX(e, "Project list unreadable: " << Exception::TypeName(e) << " what: " << e.what());
    PerformCallback(minutes(10), boost::bind(&Backend::RefreshProjects, this), "RefreshProjects");
  }
}

void Backend::RefreshUserInfo() {
  refreshUserInfo(m_signin_generation, std::string(), std::make_shared<RetryPause>());
}

void Backend::refreshUserInfo(uint64_t generation, const std::string& signin,
                              std::shared_ptr<RetryPause> pause) {
  // Items of earlier sign-ins of the account wait for the user id these details name, so
  // every failure but a rejected token asks again, with the pause of the uploads, for as long
  // as this sign-in lasts.
  auto again = [&]() {
    if (!isCurrentSignIn(generation)) return;
    tellWaiting(false);
    const boost::posix_time::time_duration wait = pause->Next();
    LOG_INFO("User details asked again in " << wait.total_milliseconds() << " ms");
    PerformCallback(wait, boost::bind(&Backend::refreshUserInfo, this, generation, signin, pause),
                    "RefreshUserInfo");
  };
  try {
    std::string used;
    const UserInfo user = Server::Instance().GetUserInfo(used);
    if (user.user_id == 0) {
      LOG_ERROR("User details without a user id");
      again();
      return;
    }
    // Details that arrive after another sign-in or a sign-out belong to no one signed in now.
    // An empty `signin` takes whichever sign-in the request carried.
    if ((!signin.empty() && used != signin) || !acceptUser(generation, used, user)) {
      LOG_INFO("User details of an earlier sign-in discarded");
      return;
    }
    tellWaiting(true);
    m_platform->GUIUserInfoUpdated(user);
  } catch (const Exception::NetworkError& e) {
    LOG_ERROR_EX(e, "Network Error: " << Exception::GetResultText(e));
    m_platform->GUIGenericError(&e);
    again();
  } catch (const Exception::BadRequestError& e) {
    LOG_ERROR_EX(e, "Bad Request: " << Exception::GetResultCode(e) << " : "
                                    << Exception::GetErrorMessage(e));
    m_platform->GUIGenericError(&e);
    again();
  } catch (const Exception::UnauthorizedError& e) {
    LOG_ERROR_EX(e, "Unauthorized: " << Exception::GetResultCode(e) << " : "
                                     << Exception::GetErrorMessage(e));
    // A token rejected after it was replaced says nothing about the one signed in now.
    if (!isCurrentSignIn(generation)) return;
    Logout();
    m_platform->GUINeedsAuthentication(&e);
  } catch (const std::exception& e) {
    LOG_ERROR_EX(e, "User details unreadable: " << Exception::TypeName(e) << " what: " << e.what());
    again();
  }
}

bool Backend::CheckClient() {
  LOG_DEBUG("CheckClient");
  const boost::posix_time::time_duration now = m_clock->Steady();
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    if (!m_last_client_check.is_not_a_date_time() &&
        now - m_last_client_check_steady < minutes(10) &&
        m_client_status <= ClientOutdated) {
      LOG_DEBUG("Returning cached check : " << true);
      return true;
    }
  }

  LOG_DEBUG("Version : " << Version::ClientVersion);
  const ptree version_data = Server::Instance().CheckClient(Version::ClientVersion, "Windows", "x86");
  const std::string status = Child(version_data, "status", "unsupported");
  const std::string version = Child(version_data, "version", "");
  const float time_delta = ReadFloat(Child(version_data, "time_delta", ""));
  LOG_DEBUG("Client's clock is off by " << time_delta);

  bool recognised = true;
  ClientStatus answer = ClientUnknown;
  if (status == "wrong_time") {
    answer = ClientWrongTime;
    LOG_INFO("Client's clock is off by " << time_delta);
  } else if (status == "unsupported") {
    answer = ClientUnsupported;
    LOG_INFO("Unsupported Client Detected, Latest is " << Utility::CutText(version));
  } else if (status == "outdated") {
    answer = ClientOutdated;
    LOG_INFO("Outdated Client Detected, Latest is " << Utility::CutText(version));
  } else if (status == "unknown") {
    answer = ClientUnknown;
    LOG_INFO("Unknown Client Information, Latest is " << Utility::CutText(version));
  } else if (status == "current") {
    answer = ClientCurrent;
    LOG_INFO("Running Current Version: " << Utility::CutText(version));
  } else {
    recognised = false;
  }

  ClientStatus current;
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    if (recognised) m_client_status = answer;
    m_last_client_check = m_clock->NowSeconds();
    m_last_client_check_steady = m_clock->Steady();
    current = m_client_status;
  }
  m_platform->GUIClientStatusUpdated(version_data, current);
  return current <= ClientOutdated;
}

void Backend::ScheduledCheckClient() {
  if (!CheckClient() && LoggedIn()) Logout();
  PerformCallback(hours(24), boost::bind(&Backend::ScheduledCheckClient, this), "Client Check");
}

}  // namespace Vantrell
