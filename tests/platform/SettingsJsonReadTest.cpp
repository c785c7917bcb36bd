// What the settings reader makes of JSON text, case by case: the tree it gives (bytes as they
// stand, \u escapes below 0x100 as single bytes, numbers and literals as their text, array
// elements without names) or that it refuses the text, naming the file and the line.
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "platforms/win32/SettingsFile.hpp"

namespace {

using boost::property_tree::json_parser_error;
using boost::property_tree::ptree;

// name=value pairs in braces, a leaf's value in double quotes: {a="1",l={="x",=""}}.
std::string Render(const ptree& node, bool root = true) {
  if (!root && node.empty()) return "\"" + node.data() + "\"";
  std::string text = "{";
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it != node.begin()) text += ",";
    text += it->first + "=" + Render(it->second, false);
  }
  return text + "}";
}

std::string Read(const std::string& json) {
  std::istringstream in(json);
  ptree tree;
  SettingsFile::ReadJson(in, tree, "settings.json");
  return Render(tree);
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The tree of 32 nested arrays below `name` in the root: 30 levels between it and the empty one.
std::string DeepTree(const std::string& name) {
  return "{" + name + "=" + Repeat("{=", 30) + "\"\"" + Repeat("}", 30) + "}";
}

struct Case {
  std::string json;
  std::string tree;   // "" when the text is refused
  bool plainAscii;    // Boost's own reader gives the same tree
};

TEST(SettingsJsonReadTest, EachTextGivesItsTreeOrIsRefused) {
  const Case cases[] = {
      {"{}", "{}", true},
      {"[]", "{}", true},
      {" \r\n\t{\"a\": \"1\"} \n", "{a=\"1\"}", true},
      {"\xEF\xBB\xBF{\"a\": \"1\"}", "{a=\"1\"}", false},
      {"{\"n\": 12, \"f\": -0.5e+3, \"z\": 0, \"t\": true, \"u\": false, \"v\": null}",
       "{n=\"12\",f=\"-0.5e+3\",z=\"0\",t=\"true\",u=\"false\",v=\"null\"}", true},
      {"{\"l\": [\"x\", {\"k\": \"v\"}, [], {}]}", "{l={=\"x\",={k=\"v\"},=\"\",=\"\"}}", true},
      {"[\"a\", \"b\"]", "{=\"a\",=\"b\"}", true},
      {"{\"a\": \"1\", \"a\": \"2\", \"a.b\": \"3\"}", "{a=\"1\",a=\"2\",a.b=\"3\"}", true},
      {"{\"e\": \"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", "{e=\"\"\\/\b\f\n\r\t\"}", true},
      {"{\"k\\u0041\": \"\\u0000\\u001f\\u007F\"}", std::string("{kA=\"") + '\0' + "\x1f\x7f\"}", true},
      {"{\"e\": \"\\u00e9\\u00C3\\u00A9\"}", "{e=\"\xe9\xc3\xa9\"}", false},
      {"{\"e\": \"\\u20AC\\uD83D\\uDE00\"}", "{e=\"\xe2\x82\xac\xf0\x9f\x98\x80\"}", false},
      {"{\"e\": \"\xe9\xc3\xa9\"}", "{e=\"\xe9\xc3\xa9\"}", false},
      {Repeat("[", 32) + Repeat("]", 32), DeepTree(""), true},
      {Repeat("[", 33) + Repeat("]", 33), "", false},
      {"{\"c\": " + Repeat("[", 31) + Repeat("]", 31) + "}", DeepTree("c"), true},
      {"{\"c\": " + Repeat("[", 32) + Repeat("]", 32) + "}", "", false},
      // Refused: no object or array at the root, what follows it, broken members and values.
      {"", "", false},
      {"  \n", "", false},
      {"\"x\"", "", false},
      {"1", "", false},
      {"{\"a\": \"b\"} x", "", false},
      {"{\"a\": \"b\"}{}", "", false},
      {"{\"a\": \"b\",}", "", false},
      {"[\"a\",]", "", false},
      {"{\"a\" \"b\"}", "", false},
      {"{a: \"b\"}", "", false},
      {"{\"a\": }", "", false},
      {"{\"a\": \"b\"", "", false},
      {"{\"a\": \"b}", "", false},
      {"{\"a\": \"\x01\"}", "", false},
      {"{\"a\": \"\\q\"}", "", false},
      {"{\"a\": \"\\u12\"}", "", false},
      {"{\"a\": \"\\u12G4\"}", "", false},
      {"{\"a\": \"\\uDC00\"}", "", false},
      {"{\"a\": \"\\uD800x\"}", "", false},
      {"{\"a\": \"\\uD800\\u0041\"}", "", false},
      {"{\"a\": 01}", "", false},
      {"{\"a\": -}", "", false},
      {"{\"a\": 1.}", "", false},
      {"{\"a\": 1e}", "", false},
      {"{\"a\": +1}", "", false},
      {"{\"a\": tru}", "", false},
      {"{\"a\": True}", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    if (c.tree.empty()) {
      EXPECT_THROW(Read(c.json), json_parser_error);
      continue;
    }
    EXPECT_EQ(Read(c.json), c.tree);
    if (c.plainAscii) {
      std::istringstream in(c.json);
      ptree boost;
      boost::property_tree::read_json(in, boost);
      EXPECT_EQ(Render(boost), c.tree);
    }
  }
}

TEST(SettingsJsonReadTest, ARefusalNamesTheFileAndTheLine) {
  try {
    Read("{\n  \"a\": \"1\",\n  \"b\": \n}\n");
    ADD_FAILURE() << "no error";
  } catch (const json_parser_error& e) {
    EXPECT_EQ(e.filename(), "settings.json");
    EXPECT_EQ(e.line(), 4u);
  }
}

}  // namespace
