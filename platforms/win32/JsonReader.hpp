// The settings file's reader: JSON text into a property tree, byte for byte as the settings file
// keeps it (a \u escape below 0x100 is that one byte, raw bytes stand as they are, numbers and
// literals are their text, array elements are children without names).
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace JsonReader {

// Objects and arrays nested deeper than this (the root counts as 1) are refused.
const int MAX_NESTING = 32;

// Reads `text` (after a byte-order mark, if any) whose root must be an object or an array.
// Throws boost::property_tree::json_parser_error naming `filename` and the line.
boost::property_tree::ptree Read(const std::string& text, const std::string& filename);

}  // namespace JsonReader
