// The reader of the client's own JSON files (the settings file, the installation file): JSON text
// into a property tree, byte for byte as the settings file keeps it (a \u escape below 0x100 is
// that one byte, raw bytes stand as they are, numbers and literals are their text, array
// elements are children without names), with a nesting limit.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace JsonReader {

// Objects and arrays nested deeper than this (the root counts as 1) are refused, with this
// message in the parser's error.
const int MAX_NESTING = 32;
extern const char* const NESTED_TOO_DEEPLY;

// Reads `text` (after a byte-order mark, if any) whose root must be an object or an array.
// Throws boost::property_tree::json_parser_error naming `filename` and the line.
boost::property_tree::ptree Read(const std::string& text, const std::string& filename);

// What a value stood as in the file. The plain tree keeps every scalar as its text, so "9" and
// 9 read alike there; a reader that must tell them apart reads the typed tree.
enum class Kind { Container, String, Number, Literal };  // Literal: true, false or null
struct TypedValue {
  std::string text;  // as in the plain tree: a string's bytes, a number's or literal's text
  Kind kind = Kind::Container;
};
using TypedTree = boost::property_tree::basic_ptree<std::string, TypedValue>;

// The same reading as Read, the same faults, each value with its kind.
TypedTree ReadTyped(const std::string& text, const std::string& filename);

}  // namespace JsonReader
