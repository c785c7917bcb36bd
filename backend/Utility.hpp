// Stateless text and time helpers: timestamps, durations in words, SHA-1, percent-encoding
// and property-tree dumps.
#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Utility {

std::string RFC3339(const boost::posix_time::ptime& date);
std::string ConvertDurationToText(const boost::posix_time::time_duration& duration);
std::string PtreeDump(const boost::property_tree::ptree& tree);
std::string URLEncode(const std::string& data);
std::string GenerateSHA1(const std::string& data);

}  // namespace Utility
