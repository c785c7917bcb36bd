// Text and time helpers shared by the request signature, the server requests and the user
// interface; they keep no state and may run on any thread.
#include "backend/Utility.hpp"

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <openssl/evp.h>

namespace Utility {

namespace {

bool isAsciiAlphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string RFC3339(const boost::posix_time::ptime& date) {
  std::ostringstream out;
  if (date.is_special()) {
    // "not-a-date-time" and the infinities have no calendar fields to print.
    out << date;
    return out.str();
  }
  const boost::gregorian::date day = date.date();
  const boost::posix_time::time_duration time = date.time_of_day();
  out << std::setfill('0') << std::setw(4) << static_cast<int>(day.year()) << '-'
      << std::setw(2) << static_cast<int>(day.month()) << '-' << std::setw(2)
      << static_cast<int>(day.day()) << 'T' << std::setw(2) << time.hours() << ':'
      << std::setw(2) << time.minutes() << ':' << std::setw(2) << time.seconds() << 'Z';
  return out.str();
}

std::string ConvertDurationToText(const boost::posix_time::time_duration& duration) {
  // The special values are the extremes of the tick count (negating the smallest has no
  // result); they mean no real span and get words of their own.
  if (duration.is_not_a_date_time()) return "unknown";
  if (duration.is_pos_infinity()) return "infinite";
  if (duration.is_neg_infinity()) return "-infinite";
  // A clock that is off in the negative direction is shown by how far it is off: read
  // literally, minus an hour would come out as "0 seconds".
  const int64_t signed_micros = duration.total_microseconds();
  const int64_t micros = signed_micros < 0 ? -signed_micros : signed_micros;
  const int64_t hours = micros / INT64_C(3600000000);
  const int64_t minutes = (micros / INT64_C(60000000)) % 60;
  const int64_t seconds = micros / INT64_C(1000000);

  std::ostringstream out;
  if (hours > 0) {
    out << hours << " hours";
  }
  if (minutes > 0) {
    if (hours > 0) {
      out << ", ";
    }
    out << minutes << " minutes";
  }
  if (seconds <= 59) {
    out << seconds % 60 << " seconds";
  }
  return out.str();
}

std::string PtreeDump(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_info(out, tree);
  return out.str();
}

std::string CutText(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t keep = limit;
  // Back off from the continuation bytes of a sequence that the cut would split.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep) + "... [cut: " + std::to_string(text.size()) + " bytes in all]";
}

std::string URLEncode(const std::string& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(data.size() * 3);
  for (const char ch : data) {
    const auto byte = static_cast<unsigned char>(ch);
    if (isAsciiAlphanumeric(byte)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 0x0F];
    }
  }
  return encoded;
}

std::string GenerateSHA1(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 digest failed");
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace Utility
