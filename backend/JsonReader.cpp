// A recursive-descent JSON reader with a nesting limit, so that no file can run the stack out.
#include "backend/JsonReader.hpp"

#include <boost/property_tree/json_parser/error.hpp>

using boost::property_tree::json_parser::json_parser_error;
using boost::property_tree::ptree;

namespace JsonReader {

const char* const NESTED_TOO_DEEPLY = "nested too deeply";

namespace {

void Store(ptree& node, std::string text, Kind) { node.data() = std::move(text); }
void Store(TypedTree& node, std::string text, Kind kind) {
  node.data().text = std::move(text);
  node.data().kind = kind;
}

template <typename Tree>
class Reader {
 public:
  Reader(const std::string& text, const std::string& filename) : m_text(text), m_filename(filename) {}

  Tree Document() {
    if (m_text.compare(0, 3, "\xEF\xBB\xBF") == 0) m_at = 3;
    SkipBlanks();
    if (!Peek('{') && !Peek('[')) Fail("expected object or array");
    Tree root;
    Value(root, 1);
    SkipBlanks();
    if (m_at != m_text.size()) Fail("garbage after data");
    return root;
  }

 private:
  [[noreturn]] void Fail(const char* message) const {
    unsigned long line = 1;
    for (size_t i = 0; i < m_at && i < m_text.size(); ++i)
      if (m_text[i] == '\n') ++line;
    throw json_parser_error(message, m_filename, line);
  }

  bool Peek(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }

  bool Take(char c) {
    if (!Peek(c)) return false;
    ++m_at;
    return true;
  }

  void Expect(char c, const char* message) {
    if (!Take(c)) Fail(message);
  }

  void SkipBlanks() {
    while (m_at < m_text.size() &&
           (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
      ++m_at;
  }

  // One value into `node`; `depth` is the nesting level an object or array here would have.
  void Value(Tree& node, int depth) {
    SkipBlanks();
    if (m_at == m_text.size()) Fail("expected value");
    const char c = m_text[m_at];
    if (c == '{' || c == '[') {
      if (depth > MAX_NESTING) Fail(NESTED_TOO_DEEPLY);
      if (c == '{')
        Object(node, depth);
      else
        Array(node, depth);
    } else if (c == '"') {
      Store(node, String(), Kind::String);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Store(node, Number(), Kind::Number);
    } else if (!Literal("true", node) && !Literal("false", node) && !Literal("null", node)) {
      Fail("expected value");
    }
  }

  void Object(Tree& node, int depth) {
    ++m_at;
    SkipBlanks();
    if (Take('}')) return;
    do {
      SkipBlanks();
      if (!Peek('"')) Fail("expected key string");
      std::string key = String();
      SkipBlanks();
      Expect(':', "expected ':'");
      Tree& member = node.push_back({std::move(key), Tree()})->second;
      Value(member, depth + 1);
      SkipBlanks();
    } while (Take(','));
    Expect('}', "expected '}' or ','");
  }

  void Array(Tree& node, int depth) {
    ++m_at;
    SkipBlanks();
    if (Take(']')) return;
    do {
      Tree& element = node.push_back({std::string(), Tree()})->second;
      Value(element, depth + 1);
      SkipBlanks();
    } while (Take(','));
    Expect(']', "expected ']' or ','");
  }

  bool Literal(const char* word, Tree& node) {
    const std::string text(word);
    if (m_text.compare(m_at, text.size(), text) != 0) return false;
    m_at += text.size();
    Store(node, text, Kind::Literal);
    return true;
  }

  bool Digits() {
    const size_t start = m_at;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
    return m_at > start;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept as its text.
  std::string Number() {
    const size_t start = m_at;
    Take('-');
    if (!Take('0') && !Digits()) Fail("expected digits");
    if (Take('.') && !Digits()) Fail("need at least one digit after '.'");
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) Fail("need at least one digit in exponent");
    }
    return m_text.substr(start, m_at - start);
  }

  unsigned HexQuad() {
    if (m_text.size() - m_at < 4) Fail("invalid escape sequence");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_text[m_at++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        Fail("invalid escape sequence");
    }
    return value;
  }

  // A code point below 0x100 is the byte of that value; others are written in UTF-8.
  static void AppendCodePoint(std::string& out, unsigned point) {
    if (point < 0x100) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | (point >> 6));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | (point >> 12));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (point >> 18));
      out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }

  unsigned CodePoint() {
    const unsigned first = HexQuad();
    if (first >= 0xDC00 && first <= 0xDFFF) Fail("stray low surrogate");
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (!Take('\\') || !Take('u')) Fail("expected codepoint reference after high surrogate");
    const unsigned second = HexQuad();
    if (second < 0xDC00 || second > 0xDFFF) Fail("expected low surrogate after high surrogate");
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  std::string String() {
    ++m_at;
    std::string out;
    while (true) {
      if (m_at == m_text.size()) Fail("unterminated string");
      const char c = m_text[m_at++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) Fail("invalid code sequence");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_at == m_text.size()) Fail("invalid escape sequence");
      switch (m_text[m_at++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': AppendCodePoint(out, CodePoint()); break;
        default: Fail("invalid escape sequence");
      }
    }
  }

  const std::string& m_text;
  const std::string& m_filename;
  size_t m_at = 0;
};

}  // namespace

ptree Read(const std::string& text, const std::string& filename) {
  return Reader<ptree>(text, filename).Document();
}

TypedTree ReadTyped(const std::string& text, const std::string& filename) {
  return Reader<TypedTree>(text, filename).Document();
}

}  // namespace JsonReader
