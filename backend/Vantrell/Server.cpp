// Requests of the REST API: paths, credentials, form fields and the readers of the replies.
#include "backend/Vantrell/Server.hpp"

#include <cctype>
#include <iostream>
#include <limits>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Utility.hpp"
#include "backend/Vantrell/Clock.hpp"

namespace Vantrell {

namespace {

using boost::property_tree::ptree;

// libcurl's code for a URL it cannot use, reported for a request with no base URL.
constexpr uint32_t kNoUrlCode = 3;

void RequireEndPoint(const std::string& endpoint) {
  if (endpoint.empty()) {
    VANTRELL_THROW(Exception::NetworkError() << Exception::ResultCode(kNoUrlCode)
                                             << Exception::ResultText("No server address is configured"));
  }
}

// A direct child's value text, or `fallback` when the child is absent.
std::string Child(const ptree& tree, const std::string& key, const std::string& fallback) {
  const auto found = tree.find(key);
  return found == tree.not_found() ? fallback : found->second.data();
}

void AddField(ptree& fields, const std::string& name, const std::string& value) {
  fields.push_back(ptree::value_type(name, ptree(value)));
}

}  // namespace

Server& Server::Instance() {
  static Server instance;
  return instance;
}

void Server::SetEndPoint(const std::string& endpoint) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_sEndPoint = endpoint;
}

std::string Server::EndPoint() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_sEndPoint;
}

void Server::SetClientToken(const std::string& key, const std::string& secret) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_creds.client_token = key;
  m_creds.client_secret = secret;
}

void Server::SetAPIToken(const std::string& api_token) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_creds.auth_token = api_token;
}

std::string Server::APIToken() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_creds.auth_token;
}

bool Server::LoggedIn() const { return !APIToken().empty(); }

std::string Server::SignInKey() const {
  const Connection c = connection();
  return SignInKey(c.endpoint, c.creds.auth_token);
}

std::string Server::SignInKey(const std::string& endpoint, const std::string& api_token) {
  if (api_token.empty()) return std::string();
  // The NUL cannot occur in either text, so no two pairs give the same input.
  return Utility::GenerateSHA1(endpoint + std::string(1, '\0') + api_token);
}

void Server::RequireSignIn(const Connection& c, const std::string& signin) {
  if (signin.empty() || SignInKey(c.endpoint, c.creds.auth_token) == signin) return;
  VANTRELL_THROW(Exception::NetworkError()
                 << Exception::ResultText("the sign-in changed before the upload; it waits"));
}

Server::Connection Server::connection() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return Connection{m_sEndPoint, m_creds};
}

uint32_t Server::ReadNumber(const std::string& text, uint32_t fallback) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  if (begin == end) return fallback;
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return fallback;
  }
  return static_cast<uint32_t>(value);
}

void Server::Authenticate(const std::string& email, const std::string& password) {
  const Connection c = connection();
  RequireEndPoint(c.endpoint);
  ptree fields;
  AddField(fields, "email", email);
  AddField(fields, "password", password);
  const ptree reply = NetworkAccess::POST(c.creds.WithNoAuth(), c.endpoint + "/auth", fields);
  const auto token = reply.find("api_token");
  if (token == reply.not_found()) {
    VANTRELL_THROW(Exception::BadRequestError() << Exception::ErrorMessage("Uknown Error"));
  }
  SetAPIToken(token->second.data());
}

bool Server::ValidateToken(const std::string& api_token) {
  const Connection c = connection();
  RequireEndPoint(c.endpoint);
  try {
    const ptree reply =
        NetworkAccess::POST(c.creds.WithAuthToken(api_token), c.endpoint + "/auth/validate", ptree());
    return Child(reply, "success", "") == "true";
  } catch (const Exception::UnauthorizedError& e) {
    if (boost::get_error_info<Exception::ErrorMessage>(e)) {
      std::cerr << "Validation Failed: " << Exception::GetErrorMessage(e) << std::endl;
    }
  } catch (const Exception::BadRequestError& e) {
    if (boost::get_error_info<Exception::ErrorMessage>(e)) {
      std::cerr << "Validation Failed: " << Exception::GetErrorMessage(e) << std::endl;
    }
  }
  return false;
}

UserInfo Server::GetUserInfo() {
  std::string signin_key;
  return GetUserInfo(signin_key);
}

UserInfo Server::GetUserInfo(std::string& signin_key) {
  const Connection c = connection();
  signin_key = SignInKey(c.endpoint, c.creds.auth_token);
  RequireEndPoint(c.endpoint);
  const ptree reply = NetworkAccess::GET(c.creds, c.endpoint + "/auth/info", ptree());
  LOG_DEBUG("User Info" << std::endl << Utility::CutText(Utility::PtreeDump(reply)));
  UserInfo user;
  user.user_id = ReadNumber(Child(reply, "id", ""), 0);
  user.name = Child(reply, "name", "(Unknown)");
  user.email = Child(reply, "email", "(Unknown)");
  return user;
}

ProjectMap Server::GetProjects() {
  const Connection c = connection();
  RequireEndPoint(c.endpoint);
  const ptree reply = NetworkAccess::GET(c.creds, c.endpoint + "/projects", ptree());
  LOG_DEBUG("Project List" << std::endl << Utility::CutText(Utility::PtreeDump(reply)));
  ProjectMap projects;
  for (const ptree::value_type& child : reply) {
    const uint32_t id = ReadNumber(Child(child.second, "id", ""), 0);
    if (id == 0) continue;
    projects.emplace(id, Project{id, Child(child.second, "name", "(Unknown)")});
  }
  return projects;
}

ptree Server::CheckClient(const std::string& version, const std::string& platform,
                          const std::string& architecture) {
  const Connection c = connection();
  try {
    RequireEndPoint(c.endpoint);
    ptree fields;
    AddField(fields, "client[version]", version);
    AddField(fields, "client[platform]", platform);
    AddField(fields, "client[architecture]", architecture);
    AddField(fields, "client[time]", Utility::RFC3339(Clock::Get()->NowSeconds()));
    AddField(fields, "client[channels]", "beta");
    return NetworkAccess::POST(c.creds.WithNoAuth(), c.endpoint + "/auth/client", fields);
  } catch (const Exception::UnauthorizedError&) {
  } catch (const Exception::BadRequestError&) {
  } catch (const Exception::NetworkError&) {
  }
  ptree fallback;
  fallback.put("version", "?.?.?");
  fallback.put("status", "unknown");
  return fallback;
}

void Server::PutActivity(uint32_t project_id, const boost::posix_time::ptime& start,
                         uint32_t keyboard, uint32_t mouse, uint32_t overall, uint32_t tracked,
                         const std::string& signin) {
  const Connection c = connection();
  RequireEndPoint(c.endpoint);
  RequireSignIn(c, signin);
  ptree fields;
  AddField(fields, "activity[project_id]", std::to_string(project_id));
  AddField(fields, "activity[starts_at]", Utility::RFC3339(start));
  AddField(fields, "activity[keyboard]", std::to_string(keyboard));
  AddField(fields, "activity[mouse]", std::to_string(mouse));
  AddField(fields, "activity[overall]", std::to_string(overall));
  AddField(fields, "activity[tracked]", std::to_string(tracked));
  NetworkAccess::POST(c.creds, c.endpoint + "/activities", fields);
}

void Server::PutScreen(uint32_t project_id, const boost::posix_time::ptime& time_slot,
                       const boost::posix_time::ptime& recorded_at, std::istream& screenFile,
                       int64_t file_size, const ImageHandling::ScreenInfo& data,
                       const std::string& signin) {
  const Connection c = connection();
  RequireEndPoint(c.endpoint);
  RequireSignIn(c, signin);
  ptree fields;
  AddField(fields, "screen[project_id]", std::to_string(project_id));
  AddField(fields, "screen[time_slot]", Utility::RFC3339(time_slot));
  AddField(fields, "screen[recorded_at]", Utility::RFC3339(recorded_at));
  AddField(fields, "screen[screen]", std::to_string(data.display));
  AddField(fields, "screen[width]", std::to_string(data.width));
  AddField(fields, "screen[height]", std::to_string(data.height));
  AddField(fields, "screen[offset_x]", std::to_string(data.x));
  AddField(fields, "screen[offset_y]", std::to_string(data.y));
  NetworkAccess::POST(c.creds, c.endpoint + "/screens", fields, "screen[shot]", &screenFile,
                      file_size);
}

}  // namespace Vantrell
