// Request signing: the credentials record and the authorization header whose SHA-1 signature
// proves that the request was built by a holder of the client secret.
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "backend/NetworkAccess.hpp"
#include "backend/Utility.hpp"

namespace NetworkAccess {
namespace {

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<SignatureClock> signatureClock{nullptr};

}  // namespace

const Credentials NOCREDS;
const char* const NONCE = "QUOKK";

Credentials::Credentials(std::string client_token, std::string client_secret, std::string auth_token)
    : client_token(std::move(client_token)),
      client_secret(std::move(client_secret)),
      auth_token(std::move(auth_token)) {}

bool Credentials::operator==(const Credentials& other) const {
  return client_token == other.client_token;
}

Credentials Credentials::WithAuthToken(const std::string& token) const {
  Credentials copy(*this);
  copy.auth_token = token;
  return copy;
}

Credentials Credentials::WithNoAuth() const { return WithAuthToken(std::string()); }

void SetSignatureClock(SignatureClock clock) { signatureClock.store(clock); }

// Writes no log record: the base text holds the client secret and the header the API token.
curl_slist* SignRequest(CURL* ch, const std::string& method, const std::string& url,
                        const std::string& query, const Credentials& creds) {
  if (creds == NOCREDS) return nullptr;

  const SignatureClock clock = signatureClock.load();
  const std::string timestamp = std::to_string(clock ? clock() : systemSeconds());
  const std::string token = Utility::URLEncode(creds.client_token);
  const std::string nonce = Utility::URLEncode(NONCE);
  const std::string secret = Utility::URLEncode(creds.client_secret);
  const std::string auth = Utility::URLEncode(creds.auth_token);

  const std::string base = method + "&" + Utility::URLEncode(url) + "&" +
                           Utility::URLEncode(query) + "&" + token + "&" + timestamp + "&" +
                           nonce + "&" + secret + "&" + auth;
  const std::string header = "Authorization: Vantrell token=" + token + "&timestamp=" +
                             timestamp + "&nonce=" + nonce + "&auth=" + auth +
                             "&signature=" + Utility::GenerateSHA1(base);

  curl_slist* const headers = curl_slist_append(nullptr, header.c_str());
  if (headers) curl_easy_setopt(ch, CURLOPT_HTTPHEADER, headers);
  return headers;
}

}  // namespace NetworkAccess
