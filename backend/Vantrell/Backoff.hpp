// The random pauses of the uploads: the growing pause between attempts that failed without
// the server judging the request, the spread of items queued while the uploads were idle,
// and which HTTP replies count as such a failure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Vantrell {

// Drawn uniformly between nothing and a ceiling that starts at 1 s and doubles after each further
// failure up to 5 minutes ("full jitter"): many clients that lost the server together spread
// their attempts over the whole pause rather than come back in waves.
class RetryPause {
 public:
  RetryPause() : m_random(std::random_device()()) {}

  boost::posix_time::time_duration Next() {
    const int64_t ceiling = m_ceiling_ms;
    m_ceiling_ms = std::min(m_ceiling_ms * 2, kCapMs);
    // From a millisecond: every retry waits on the clock, however short.
    std::uniform_int_distribution<int64_t> draw(1, ceiling);
    return boost::posix_time::milliseconds(draw(m_random));
  }
  // The next pause, but never shorter than what the server asked for (-1: nothing; at most the
  // cap), with up to half of it again on top so that the clients it told do not all return in
  // the same second.
  boost::posix_time::time_duration Next(int64_t server_seconds) {
    const boost::posix_time::time_duration own = Next();
    if (server_seconds < 0) return own;
    const int64_t asked_ms = std::min<int64_t>(server_seconds, kCapMs / 1000) * 1000;
    std::uniform_int_distribution<int64_t> extra(0, asked_ms / 2);
    const boost::posix_time::time_duration asked =
        boost::posix_time::milliseconds(asked_ms + extra(m_random));
    return own < asked ? asked : own;
  }
  void Reset() { m_ceiling_ms = kFirstMs; }

  static constexpr int64_t kFirstMs = 1000;
  static constexpr int64_t kCapMs = 5 * 60 * 1000;

 private:
  int64_t m_ceiling_ms = kFirstMs;
  std::mt19937 m_random;
};

// The delay of items queued while the uploads were idle: uniform over [0, window].
class UploadSpread {
 public:
  explicit UploadSpread(uint32_t window_seconds)
      : m_window_ms(int64_t{window_seconds} * 1000), m_random(std::random_device()()) {}

  bool AtOnce() const { return m_window_ms == 0; }
  boost::posix_time::time_duration Next() {
    std::uniform_int_distribution<int64_t> draw(0, m_window_ms);
    return boost::posix_time::milliseconds(draw(m_random));
  }

 private:
  int64_t m_window_ms;
  std::mt19937 m_random;
};

// A reply that says nothing about the request itself: a redirect (the client follows none),
// a timeout, a rate limit or a server error. The request is to be made again later.
inline bool IsTransientStatus(uint32_t status) {
  return (status >= 300 && status < 400) || status == 408 || status == 429 ||
         (status >= 500 && status < 600);
}

}  // namespace Vantrell
