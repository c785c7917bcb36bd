// Request signing: the header and its signature for fixed inputs, worked out by hand below,
// the unsigned case, and the credentials' equality and copies.
#include <chrono>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "backend/CurlHandle.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Utility.hpp"

namespace {

// The token and secret are fixed so the base texts below can spell them out by hand; the secret
// holds "-" and "_" so that their escaping shows up in the base.
const char* const kToken = "AbCdEfGhIjKlMnOpQrStUv";
const char* const kSecret = "abc-def_ghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";

int64_t fixedClock() { return 1359000000; }   // 2013-01-24T04:00:00Z
// One second after fixedClock, so a test can check that the header follows the clock's second.
int64_t nextSecond() { return 1359000001; }

class SigningTest : public ::testing::Test {
 protected:
  // Resets the clock after each test so that a clock set by one test never reaches the next;
  // SystemClockGivesTheCurrentSecond sets none and relies on this.
  void TearDown() override { NetworkAccess::SetSignatureClock(nullptr); }

  // The header line that SignRequest installed, "" when it returned no list.
  static std::string sign(const std::string& method, const std::string& url,
                          const std::string& query, const NetworkAccess::Credentials& creds) {
    CurlHandle handle;
    // The caller owns the returned list, so it is freed below after its text is copied; the handle
    // only has to outlive the call.
    curl_slist* const list = NetworkAccess::SignRequest(handle, method, url, query, creds);
    if (!list) return {};
    // A second header line would fail here instead of slipping past the single-line comparison.
    EXPECT_EQ(list->next, nullptr) << "one header line only";
    const std::string line = list->data;
    curl_slist_free_all(list);
    return line;
  }
};

TEST_F(SigningTest, PostBeforeSignInMatchesTheHandWorkedHeader) {
  NetworkAccess::SetSignatureClock(fixedClock);
  // Base text: the URL fully escaped ("://" as %3A%2F%2F, dots as %2E), an empty query (so
  // "&&"), the token unchanged, "-" and "_" of the secret as %2D and %5F, and an empty API
  // token, so the base ends with "&".
  const std::string base =
      "POST&http%3A%2F%2F127%2E0%2E0%2E1%3A3000%2Fapi%2Fv1%2Fauth&&AbCdEfGhIjKlMnOpQrStUv&"
      "1359000000&QUOKK&abc%2Ddef%5FghijklmnopqrstuvwxyzABCDEFGHIJKLMNO&";
  const std::string signature = "06aab48c3c7ad6ee2f98a99cd3aeab40fafec4b7";  // sha1sum of base
  // Checks the hand-worked base against its hash first, so a failure further down points at
  // SignRequest and not at the expected text.
  ASSERT_EQ(Utility::GenerateSHA1(base), signature);

  // An empty API token gives "auth=" with nothing after it in the header.
  const NetworkAccess::Credentials creds(kToken, kSecret, "");
  EXPECT_EQ(sign("POST", "http://127.0.0.1:3000/api/v1/auth", "", creds),
            "Authorization: Vantrell token=AbCdEfGhIjKlMnOpQrStUv&timestamp=1359000000"
            "&nonce=QUOKK&auth=&signature=" + signature);
}

TEST_F(SigningTest, GetWithQueryAndApiTokenMatchesTheHandWorkedHeader) {
  NetworkAccess::SetSignatureClock(fixedClock);
  // The query enters escaped; the API token's "/", "+" and the UTF-8 bytes of "é" too, in
  // the base and in the header alike.
  const std::string base =
      "GET&https%3A%2F%2Fapi%2Eexample%2Eorg%2Fapi%2Fv1%2Fprojects&%3Fa%3D1%26b%3D2&"
      "AbCdEfGhIjKlMnOpQrStUv&1359000000&QUOKK&abc%2Ddef%5FghijklmnopqrstuvwxyzABCDEFGHIJKLMNO&"
      "tok%2Fen%2B1%C3%A9";
  const std::string signature = "d263a099ca05c2800fb3897af0f7f8ebb5270a67";  // sha1sum of base
  ASSERT_EQ(Utility::GenerateSHA1(base), signature);

  // "/", "+" and the two UTF-8 bytes of "é" are escaped byte by byte, giving tok%2Fen%2B1%C3%A9.
  const NetworkAccess::Credentials creds(kToken, kSecret, "tok/en+1\xC3\xA9");
  EXPECT_EQ(sign("GET", "https://api.example.org/api/v1/projects", "?a=1&b=2", creds),
            "Authorization: Vantrell token=AbCdEfGhIjKlMnOpQrStUv&timestamp=1359000000"
            "&nonce=QUOKK&auth=tok%2Fen%2B1%C3%A9&signature=" + signature);
}

TEST_F(SigningTest, SignatureDependsOnTheSecondOnly) {
  const NetworkAccess::Credentials creds(kToken, kSecret, "api");
  NetworkAccess::SetSignatureClock(fixedClock);
  const std::string first = sign("GET", "http://h/api/v1/projects", "", creds);
  // Signing twice in the same second gives the same header, so nothing else that changes between
  // calls enters the signature.
  const std::string again = sign("GET", "http://h/api/v1/projects", "", creds);
  // Moving the clock forward by one second alone must change the header.
  NetworkAccess::SetSignatureClock(nextSecond);
  const std::string later = sign("GET", "http://h/api/v1/projects", "", creds);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, later);
  EXPECT_NE(later.find("&timestamp=1359000001&"), std::string::npos) << later;
}

TEST_F(SigningTest, SystemClockGivesTheCurrentSecond) {
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = seconds();
  const std::string header = sign("GET", "http://h/x", "", NetworkAccess::Credentials(kToken, kSecret, ""));
  const int64_t after = seconds();
  // 11 is the length of "&timestamp="; the stamp runs up to the next "&", so
  // "...&timestamp=1359000000&nonce..." yields 1359000000.
  const size_t start = header.find("&timestamp=") + 11;
  const int64_t stamp = std::stoll(header.substr(start, header.find('&', start) - start));
  // The stamp falls between clock readings taken before and after signing; both bounds are
  // inclusive because the second may not change while the test runs.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(SigningTest, EmptyClientTokenLeavesTheRequestUnsigned) {
  // A secret and an API token alone do not sign anything; an empty client token leaves the request
  // unsigned.
  EXPECT_EQ(sign("POST", "http://h/api/v1/auth", "", NetworkAccess::NOCREDS), "");
  EXPECT_EQ(sign("POST", "http://h/api/v1/auth", "", NetworkAccess::Credentials("", kSecret, "api")),
            "");
}

TEST(CredentialsTest, EqualityComparesClientTokensOnly) {
  using NetworkAccess::Credentials;
  const struct {
    Credentials a, b;
    bool equal;
  } cases[] = {
      {Credentials("t", "s", "a"), Credentials("t", "other", "other"), true},
      {Credentials("t", "s", "a"), Credentials("u", "s", "a"), false},
      {Credentials("", "s", "a"), NetworkAccess::NOCREDS, true},
      {Credentials(), NetworkAccess::NOCREDS, true},
  };
  for (const auto& c : cases) {
    // Both operators are checked, so == and != must stay consistent with each other.
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.client_token << " vs " << c.b.client_token;
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
  EXPECT_TRUE(NetworkAccess::NOCREDS.client_token.empty());
  EXPECT_TRUE(NetworkAccess::NOCREDS.client_secret.empty());
  EXPECT_TRUE(NetworkAccess::NOCREDS.auth_token.empty());
}

TEST(CredentialsTest, CopiesReplaceOnlyTheApiToken) {
  const NetworkAccess::Credentials creds("t", "s", "a");
  const NetworkAccess::Credentials with = creds.WithAuthToken("b");
  const NetworkAccess::Credentials without = creds.WithNoAuth();
  EXPECT_EQ(with.client_token, "t");
  EXPECT_EQ(with.client_secret, "s");
  EXPECT_EQ(with.auth_token, "b");
  EXPECT_EQ(without.client_secret, "s");
  EXPECT_EQ(without.auth_token, "");
  EXPECT_EQ(creds.auth_token, "a");
}

TEST(CredentialsTest, NonceIsFiveCapitalLetters) {
  // The expected headers above hard-code a nonce of this shape, so its length and letters are
  // pinned down here.
  const std::string nonce = NetworkAccess::NONCE;
  ASSERT_EQ(nonce.size(), 5u);
  for (const char c : nonce) EXPECT_TRUE(c >= 'A' && c <= 'Z') << nonce;
}

}  // namespace
