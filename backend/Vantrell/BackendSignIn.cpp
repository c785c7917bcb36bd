// Signing in and out: the sign-in's key and count that new items are stamped with, the user
// details accepted only for the sign-in they came for, and the notice of items that wait for
// another sign-in.
#include <algorithm>
#include <memory>
#include <sstream>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Backoff.hpp"
#include "backend/Vantrell/Configuration.hpp"
#include "backend/Vantrell/Server.hpp"

namespace Vantrell {

void Backend::Login() {
  StopTracking();
  const std::string signin = Server::Instance().SignInKey();
  const std::string server = Server::Instance().EndPoint();
  uint64_t generation = 0;
  {
    // Whose token this is stays unknown until the user details arrive; until then new items
    // are stamped with the sign-in's key at account 0 and go out under this sign-in alone.
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    generation = ++m_signin_generation;
    m_record_signin = signin;
    m_send_account = 0;
    m_send_signin = signin;
    m_send_server = server;
    noteServerLocked(signin, server);
  }
  spoolUpdatesDue();
  ResumeNetwork();
  PerformCallback(boost::bind(&Backend::refreshUserInfo, this, generation, signin,
                              std::make_shared<RetryPause>()),
                  "RefreshUserInfo");
  PerformCallback(boost::bind(&Backend::RefreshProjects, this), "RefreshProjects");
  PerformCallback(boost::bind(&Backend::ScheduledCheckClient, this), "Client Check");
}

void Backend::Login(const std::string& username, const std::string& password) {
  {
    // The sign-in window's loop waits for the reply.
    NetworkAccess::ForegroundRequests waited;
    Server::Instance().Authenticate(username, password);
  }
  Login();
}

void Backend::Logout() {
  StopTracking();
  SuspendNetwork();
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    ++m_signin_generation;
    m_send_account = 0;
    m_send_signin.clear();
    m_send_server.clear();
  }
  Server::Instance().SetAPIToken("");
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    m_projects.clear();
  }
  m_platform->GUIProjectListUpdated(ProjectMap(), NoProject);
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    m_active_project = 0;
  }
  m_platform->GUIProjectUpdated(NoProject);
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    m_user_info = NoUser;
  }
  m_platform->GUIUserInfoUpdated(NoUser);
  m_deferred_threads.interruptAll();
}

void Backend::tellWaiting(bool details_came) {
  size_t count = 0;
  boost::posix_time::ptime oldest(boost::posix_time::pos_infin);
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    if (m_waiting_told || m_send_signin.empty()) return;
    // Items of another sign-in still without a user id wait whatever these details say; the
    // others only once the details have come and named another account or none.
    auto waits = [&](const auto& item) {
      return !sendableLocked(item) && (details_came || item.account == 0);
    };
    for (const ActivityData& item : m_activity_queue) {
      if (!waits(item)) continue;
      ++count;
      oldest = std::min(oldest, item.start);
    }
    for (const ScreenData& item : m_screen_queue) {
      if (!waits(item)) continue;
      ++count;
      oldest = std::min(oldest, item.recorded_at);
    }
    if (count == 0) return;
    m_waiting_told = true;
  }
  LOG_INFO(count << " items of another sign-in wait for it, the oldest from " << oldest);
  std::ostringstream text;
  text << count << (count == 1 ? " item" : " items") << " recorded since "
       << boost::posix_time::to_simple_string(oldest)
       << " UTC under another sign-in wait for that sign-in. They are kept, and are not sent to "
          "this account.";
  const Exception::Notice error = Exception::Notice() << Exception::ErrorMessage(text.str());
  m_platform->GUIGenericError(&error);
}

void Backend::setAccount(const std::string& signin, uint32_t account) {
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    setAccountLocked(signin, account);
  }
  spoolUpdatesDue();
  NotifyNetwork();
}

void Backend::setAccountLocked(const std::string& signin, uint32_t account) {
  if (account != 0 && !signin.empty()) m_signin_accounts[signin] = account;
  m_send_account = account;
  m_send_signin = signin;
  // Only the items of this sign-in: one whose details never arrived keeps waiting rather
  // than go out under whoever signs in next.
  if (account == 0 || signin.empty()) return;
  if (m_spool) m_spool_updates.push_back(SpoolUpdate{signin, account, std::string()});
  auto resolve = [&](auto& item) {
    if (item.account == 0 && item.signin == signin) item.account = account;
  };
  for (ActivityData& item : m_activity_queue) resolve(item);
  for (ScreenData& item : m_screen_queue) resolve(item);
}

SignInStamp Backend::recordStamp() {
  boost::lock_guard<boost::mutex> guard(m_resource_lock);
  return SignInStamp{m_record_signin, knownAccountLocked(m_record_signin, 0),
                     knownServerLocked(m_record_signin, std::string())};
}

std::string Backend::knownServerLocked(const std::string& signin, const std::string& server) const {
  if (!server.empty()) return server;
  const auto found = m_signin_servers.find(signin);
  return found == m_signin_servers.end() ? std::string() : found->second;
}

void Backend::noteServerLocked(const std::string& signin, const std::string& server) {
  if (signin.empty() || server.empty()) return;
  std::string& known = m_signin_servers[signin];
  // An item whose row is being written went without the server if it was not known yet.
  bool resolved = known != server;
  known = server;
  auto resolve = [&](auto& item) {
    if (!item.server.empty() || item.signin != signin) return;
    item.server = server;
    resolved = true;
  };
  for (ActivityData& item : m_activity_queue) resolve(item);
  for (ScreenData& item : m_screen_queue) resolve(item);
  // Such rows are queued since the start, so most sign-ins write nothing here.
  if (resolved && m_spool) m_spool_updates.push_back(SpoolUpdate{signin, 0, server});
}

void Backend::resolveStoredServers() {
  const std::string token = Configuration::Get().get<std::string>("account.api_token", "");
  if (token.empty()) return;
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    for (const std::string& server : {m_installation.production, m_installation.localhost,
                                      m_installation.localpow, m_installation.staging}) {
      // The key is a digest of server and token: a waiting item with this key was recorded
      // on this server, whatever the installation file says now.
      if (!server.empty()) noteServerLocked(Server::SignInKey(server, token), server);
    }
  }
  spoolUpdatesDue();
}

uint32_t Backend::knownAccountLocked(const std::string& signin, uint32_t account) const {
  if (account != 0) return account;
  const auto found = m_signin_accounts.find(signin);
  return found == m_signin_accounts.end() ? 0 : found->second;
}

bool Backend::isCurrentSignIn(uint64_t generation) { return m_signin_generation == generation; }

bool Backend::acceptUser(uint64_t generation, const std::string& signin, const UserInfo& user) {
  // A sign-in or sign-out bumps the count under the queue lock before it clears the user, so
  // stale details are either never stored or cleared after.
  {
    boost::lock_guard<boost::mutex> guard(m_state_lock);
    if (m_signin_generation != generation) return false;
    m_user_info = user;
  }
  {
    boost::lock_guard<boost::mutex> guard(m_resource_lock);
    if (m_signin_generation != generation) return false;
    setAccountLocked(signin, user.user_id);
  }
  spoolUpdatesDue();
  NotifyNetwork();
  return true;
}

}  // namespace Vantrell
