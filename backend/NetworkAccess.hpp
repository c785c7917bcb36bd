// The system's only HTTP client: signed GET, POST and multipart requests whose replies become
// property trees or typed exceptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include <boost/property_tree/ptree.hpp>

// libcurl's handle and header list, declared as curl.h declares them so that callers of the
// HTTP layer need not include curl.h.
typedef void CURL;
struct curl_slist;

namespace NetworkAccess {

struct Credentials {
  Credentials() = default;
  Credentials(std::string client_token, std::string client_secret, std::string auth_token);

  // Equal when the client tokens are.
  bool operator==(const Credentials& other) const;
  bool operator!=(const Credentials& other) const { return !(*this == other); }

  Credentials WithAuthToken(const std::string& token) const;
  Credentials WithNoAuth() const;

  std::string client_token;
  std::string client_secret;
  std::string auth_token;
};

extern const Credentials NOCREDS;

// The fixed nonce word of every signature; the server expects the same word.
extern const char* const NONCE;

void Initialize();
void Deinitialize();

boost::property_tree::ptree GET(const Credentials& creds, const std::string& url,
                                const boost::property_tree::ptree& params);
boost::property_tree::ptree POST(const Credentials& creds, const std::string& url,
                                 const boost::property_tree::ptree& params);
boost::property_tree::ptree POST(const Credentials& creds, const std::string& url,
                                 const boost::property_tree::ptree& params,
                                 const std::string& fileparam, std::istream* uploadFile,
                                 int64_t file_size);
boost::property_tree::ptree PUT(const Credentials& creds, const std::string& url,
                                std::istream* uploadFile, int64_t file_size);

// Builds the authorization header and installs it on the request; null when unsigned.
curl_slist* SignRequest(CURL* ch, const std::string& method, const std::string& url,
                        const std::string& query, const Credentials& creds);

// The clock that signatures read, as whole seconds since 1970-01-01T00:00:00Z: the system
// clock unless a test installs another; null restores the system clock.
using SignatureClock = int64_t (*)();
void SetSignatureClock(SignatureClock clock);

// A transfer during which no byte moves in either direction for this long fails as a
// NetworkError. Transfers that make progress have no limit. 120 s unless changed.
void SetStallLimit(std::chrono::seconds limit);

// The limit on establishing a connection, name look-up included; 30 s unless changed.
void SetConnectLimit(std::chrono::seconds limit);

// A transfer that moves fewer than `bytes_per_second` on average over `window` fails as a
// NetworkError, so that a server trickling a reply cannot hold a caller for ever. 10 bytes
// per second over 120 s unless changed.
void SetLowSpeedFloor(int64_t bytes_per_second, std::chrono::seconds window);

// While one lives on a thread, the transfers that thread starts are ones the user waits for
// with the event loop held up (start-up and sign-in run their requests on the main thread):
// each ends as a NetworkError once its overall deadline has passed, and at once when the stop
// check says the process is to end. Transfers of other threads are not affected.
class ForegroundRequests {
 public:
  ForegroundRequests();
  ~ForegroundRequests();
  ForegroundRequests(const ForegroundRequests&) = delete;
  ForegroundRequests& operator=(const ForegroundRequests&) = delete;

 private:
  const bool m_outer;
};

// The overall deadline of a foreground transfer, name look-up and connecting included; 30 s
// unless changed.
void SetForegroundDeadline(std::chrono::milliseconds deadline);

// Asked about four times a second during every foreground transfer, its name look-up
// included, on the transfer's thread; true ends the transfer. None unless set; null removes it.
using StopCheck = bool (*)();
void SetStopCheck(StopCheck check);

// A reply body larger than this ends the transfer as a NetworkError.
constexpr size_t kReplyLimitBytes = 8u << 20;

// Ends every transfer in flight at once, in whatever phase, as a NetworkError (used at
// shutdown); transfers started afterwards are not affected. Callable from any thread.
void AbortAllTransfers();

// Turns a finished transfer into the parsed reply or a typed exception. `handler` is the
// request, `in` the reply body, `success` the transfer's CURLcode.
void handleResponse(CURL* handler, std::istream& in, boost::property_tree::ptree& result,
                    int success);

// libcurl callbacks.
size_t writeIOStream(char* buffer, size_t size, size_t nitems, void* userp);
size_t uploadIOStream(char* buffer, size_t size, size_t nitems, void* userp);
size_t nullWriter(char* buffer, size_t size, size_t nitems, void* userp);

}  // namespace NetworkAccess
