// The growing pause between attempts that failed without the server judging the request,
// and which HTTP replies count as such a failure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Vantrell {

// 1 s, doubled after each further failure up to 5 minutes, shortened by up to a fifth at
// random so that many clients that lost the server together do not come back in step.
class RetryPause {
 public:
  RetryPause() : m_random(std::random_device()()) {}

  boost::posix_time::time_duration Next() {
    const int64_t base = m_base_ms;
    m_base_ms = std::min(m_base_ms * 2, kCapMs);
    std::uniform_int_distribution<int64_t> cut(0, base / 5);
    return boost::posix_time::milliseconds(base - cut(m_random));
  }
  // The next pause, but no shorter than what the server asked for (-1: nothing), both within
  // the cap.
  boost::posix_time::time_duration Next(int64_t server_seconds) {
    const boost::posix_time::time_duration own = Next();
    if (server_seconds < 0) return own;
    const int64_t asked_ms = std::min<int64_t>(server_seconds, kCapMs / 1000) * 1000;
    const boost::posix_time::time_duration asked = boost::posix_time::milliseconds(asked_ms);
    return own < asked ? asked : own;
  }
  void Reset() { m_base_ms = kFirstMs; }

  static constexpr int64_t kFirstMs = 1000;
  static constexpr int64_t kCapMs = 5 * 60 * 1000;

 private:
  int64_t m_base_ms = kFirstMs;
  std::mt19937 m_random;
};

// A reply that says nothing about the request itself: a redirect (the client follows none),
// a timeout, a rate limit or a server error. The request is to be made again later.
inline bool IsTransientStatus(uint32_t status) {
  return (status >= 300 && status < 400) || status == 408 || status == 429 ||
         (status >= 500 && status < 600);
}

}  // namespace Vantrell
