// The typed client of the server's REST API: one operation per request, holding the base
// URL and the credentials that every request uses.
#pragma once

#include <cstdint>
#include <istream>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

#include "backend/ImageHandling.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Project.hpp"
#include "backend/Vantrell/UserInfo.hpp"

namespace Vantrell {

class Server {
 public:
  static Server& Instance();

  // Base URL, ending in "/api/v1" without a trailing "/". While it is empty every request
  // fails as a network error without being sent.
  void SetEndPoint(const std::string& endpoint);
  std::string EndPoint() const;
  void SetClientToken(const std::string& key, const std::string& secret);
  void SetAPIToken(const std::string& api_token);
  std::string APIToken() const;
  bool LoggedIn() const;

  // Stores the reply's API token; every failure propagates.
  void Authenticate(const std::string& email, const std::string& password);
  // False for a rejected token (with a "Validation Failed: " line on standard error);
  // network errors propagate.
  bool ValidateToken(const std::string& api_token);
  UserInfo GetUserInfo();
  // The same, and the key (SignInKey) of the sign-in whose token the request carried.
  UserInfo GetUserInfo(std::string& signin_key);
  ProjectMap GetProjects();
  // The reply tree; a network error, rejection or unauthorized reply gives the fallback
  // {"version": "?.?.?", "status": "unknown"}.
  boost::property_tree::ptree CheckClient(const std::string& version, const std::string& platform,
                                          const std::string& architecture);
  // With a non-empty `signin` the item is sent only under that sign-in: when the token has
  // changed meanwhile nothing is sent and a NetworkError is thrown.
  void PutActivity(uint32_t project_id, const boost::posix_time::ptime& start, uint32_t keyboard,
                   uint32_t mouse, uint32_t overall, uint32_t tracked,
                   const std::string& signin = std::string());
  void PutScreen(uint32_t project_id, const boost::posix_time::ptime& time_slot,
                 const boost::posix_time::ptime& recorded_at, std::istream& screenFile,
                 int64_t file_size, const ImageHandling::ScreenInfo& data,
                 const std::string& signin = std::string());

  // What names the current sign-in without revealing it: a digest of the base URL and the
  // API token (never the token itself); empty while no token is set.
  std::string SignInKey() const;
  static std::string SignInKey(const std::string& endpoint, const std::string& api_token);

  // A reply value read as an unsigned 32-bit decimal number with blanks around it allowed;
  // anything else gives `fallback`.
  static uint32_t ReadNumber(const std::string& text, uint32_t fallback);

 private:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A consistent copy of the base URL and the credentials for one request.
  struct Connection {
    std::string endpoint;
    NetworkAccess::Credentials creds;
  };
  Connection connection() const;
  static void RequireSignIn(const Connection& c, const std::string& signin);

  mutable std::mutex m_lock;  // guards the two fields below
  std::string m_sEndPoint;
  NetworkAccess::Credentials m_creds;
};

}  // namespace Vantrell
