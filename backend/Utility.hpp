// Stateless text and time helpers: timestamps, durations in words, SHA-1, percent-encoding,
// property-tree dumps and the cut of outside texts quoted in errors and log records.
#pragma once

#include <cstddef>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Utility {

std::string RFC3339(const boost::posix_time::ptime& date);
std::string ConvertDurationToText(const boost::posix_time::time_duration& duration);
std::string PtreeDump(const boost::property_tree::ptree& tree);
std::string URLEncode(const std::string& data);
std::string GenerateSHA1(const std::string& data);

// How much of a text from outside (a reply body, a name the server sent) an exception or a
// log record quotes.
constexpr size_t kQuoteLimit = 400;
// `text` itself when it is at most `limit` bytes; otherwise its start, never ending inside a
// UTF-8 sequence, followed by "... [cut: N bytes in all]".
std::string CutText(const std::string& text, size_t limit = kQuoteLimit);

}  // namespace Utility
