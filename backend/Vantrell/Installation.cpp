// Reads the installation file and checks every value's form before anything uses it, so that a
// broken installation gives one clear error instead of requests that the server rejects; an
// optional value out of its range or of the wrong type falls back to its default, with a line
// that says so. Types are read as the file wrote them: "9" is a text, not the number 9.
#include "backend/Vantrell/Installation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "backend/JsonReader.hpp"
#include "backend/RegularFile.hpp"
#include "backend/Utility.hpp"

namespace Vantrell {
namespace {

const char* const kDefaultPath = "/etc/vantrell/installation.json";
const char* const kApiPath = "/api/v1";

bool isAsciiAlnum(unsigned char c) { return c < 0x80 && std::isalnum(c); }

bool isToken(const std::string& text) {
  return text.size() == 22 && std::all_of(text.begin(), text.end(), isAsciiAlnum);
}

bool isSecret(const std::string& text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return isAsciiAlnum(c) || c == '-' || c == '_';
         });
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Scheme, a non-empty host (with an optional port) and nothing after the host but the path.
bool isWebAddress(const std::string& text, std::string& rest) {
  std::string afterScheme;
  if (startsWith(text, "https://")) {
    afterScheme = text.substr(8);
  } else if (startsWith(text, "http://")) {
    afterScheme = text.substr(7);
  } else {
    return false;
  }
  const size_t slash = afterScheme.find('/');
  const std::string host = afterScheme.substr(0, slash);
  if (host.empty() || std::any_of(host.begin(), host.end(), [](unsigned char c) {
        return c <= ' ' || c >= 0x7F || c == '?' || c == '#' || c == '@';
      })) {
    return false;
  }
  rest = slash == std::string::npos ? "" : afterScheme.substr(slash);
  return std::none_of(rest.begin(), rest.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7F; });
}

bool isEndpoint(const std::string& text) {
  std::string path;
  return isWebAddress(text, path) && endsWith(path, kApiPath) &&
         path.find_first_of("?#") == std::string::npos;
}

// How much of a replaced value a line quotes.
constexpr size_t kQuotedValueLimit = 64;

using Tree = JsonReader::TypedTree;
using JsonReader::Kind;

Tree::path_type Dotted(const char* key) { return Tree::path_type(key, '.'); }

// A value read from the file, quoted on one line: control bytes, quotes and backslashes escaped,
// cut to a short text.
std::string Quoted(const Tree& node) {
  if (node.data().kind == Kind::Container) return "an object or a list";
  std::string text;
  for (const char c : node.data().text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    } else {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
  }
  return "\"" + Utility::CutText(text, kQuotedValueLimit) + "\"";
}

// What stands at `path` when it is not a regular file, for the administrator.
std::string NotRegularFile(const std::string& path, int error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return std::string("it cannot be opened: ") + std::strerror(error);
  }
  const char* const kind = S_ISDIR(info.st_mode)                            ? "a folder"
                           : S_ISFIFO(info.st_mode)                         ? "a named pipe"
                           : S_ISSOCK(info.st_mode)                         ? "a socket"
                           : (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) ? "a device"
                                                                              : "something else";
  return std::string("it is ") + kind + ", not a regular file";
}

// The file's text, or the fault that keeps it from being read.
bool ReadText(const std::string& path, std::string& text, std::string& fault) {
  RegularFile::Contents contents =
      RegularFile::Read(path, kMaxInstallationBytes, RegularFile::Links::Follow);
  switch (contents.outcome) {
    case RegularFile::Contents::Read:
      text = std::move(contents.text);
      return true;
    case RegularFile::Contents::Missing:
      fault = "it does not exist";
      return false;
    case RegularFile::Contents::Refused:
      fault = NotRegularFile(path, contents.error);
      return false;
    case RegularFile::Contents::TooLarge:
      fault = "it is larger than " + std::to_string(kMaxInstallationBytes / (1024 * 1024)) + " MiB";
      return false;
    case RegularFile::Contents::Failed:
      break;
  }
  fault = std::string("it cannot be read: ") + std::strerror(contents.error);
  return false;
}

// The faults of the required values, each as the clause of InstallationReport::fault.
class Checker {
 public:
  Checker(const Tree& tree, InstallationReport& report) : m_tree(tree), m_report(report) {}

  // A required text; false with the fault set when it is absent or no text.
  bool Required(const char* key, std::string& value) {
    const auto node = m_tree.get_child_optional(Dotted(key));
    if (!node) return Fail(std::string("it lacks \"") + key + "\"");
    if (node->data().kind != Kind::String) return Fail(std::string("\"") + key + "\" must be a text");
    value = node->data().text;
    return true;
  }

  bool Fail(const std::string& fault) {
    m_report.fault = fault;
    return false;
  }

  // An optional text that `valid` accepts; anything else leaves `value` at its default, with a
  // line naming what was found.
  template <typename Valid>
  void Optional(const char* key, std::string& value, const char* what, Valid valid) {
    const auto node = m_tree.get_child_optional(Dotted(key));
    if (!node) return;
    if (node->data().kind == Kind::String && valid(node->data().text)) {
      value = node->data().text;
      return;
    }
    Replaced(key, Quoted(*node), what, value.empty() ? "none" : value);
  }

  // An optional whole number within [low, high], in the same way; a text that reads as one ("9")
  // is a text all the same.
  void Number(const char* key, uint64_t low, uint64_t high, const char* what, uint32_t& value) {
    const auto node = m_tree.get_child_optional(Dotted(key));
    if (!node) return;
    const std::string& digits = node->data().text;
    const bool digitsOnly =
        node->data().kind == Kind::Number && !digits.empty() && digits.size() <= 20 &&
        std::all_of(digits.begin(), digits.end(),
                    [](unsigned char c) { return std::isdigit(c) != 0; });
    if (digitsOnly) {
      errno = 0;
      const unsigned long long read = std::strtoull(digits.c_str(), nullptr, 10);
      if (errno != ERANGE && read >= low && read <= high) {
        value = static_cast<uint32_t>(read);
        return;
      }
    }
    // Quoted alone would show the text "9" as the number 9 looks, and the line would seem to
    // refuse a good number.
    const char* const text = node->data().kind == Kind::String ? "the text " : "";
    Replaced(key, text + Quoted(*node), what, std::to_string(value));
  }

 private:
  void Replaced(const char* key, const std::string& found, const char* what,
                const std::string& fallback) {
    m_report.replaced.push_back("Installation file \"" + m_report.path + "\": \"" + key + "\" is " +
                                found + ", not " + what + "; the default, " + fallback +
                                ", is used");
  }

  const Tree& m_tree;
  InstallationReport& m_report;
};

}  // namespace

std::string InstallationReport::FaultLine() const {
  return "Installation file \"" + path + "\" cannot be used: " + fault;
}

std::string InstallationPath() {
  const char* const named = std::getenv("VANTRELL_INSTALLATION");
  return named && *named ? std::string(named) : std::string(kDefaultPath);
}

InstallationReport ReadInstallation(const std::string& path, Installation& out) {
  InstallationReport report;
  report.path = path;
  std::string text;
  if (!ReadText(path, text, report.fault)) return report;
  Tree tree;
  try {
    tree = JsonReader::ReadTyped(text, path);
  } catch (const boost::property_tree::json_parser::json_parser_error& e) {
    // The parser's message names the line and the kind of fault, never the text it read.
    report.fault = e.message() == JsonReader::NESTED_TOO_DEEPLY
                       ? "it is nested deeper than " + std::to_string(JsonReader::MAX_NESTING) +
                             " levels (line " + std::to_string(e.line()) + ")"
                       : "it is not valid JSON (line " + std::to_string(e.line()) + ": " +
                             e.message() + ")";
    return report;
  }
  if (!tree.empty() && tree.front().first.empty()) {
    report.fault = "it does not hold a JSON object";
    return report;
  }

  Installation result;
  Checker check(tree, report);
  if (!check.Required("client_token", result.client_token)) return report;
  if (!isToken(result.client_token)) {
    check.Fail("\"client_token\" must be 22 ASCII letters and digits");
    return report;
  }
  if (!check.Required("client_secret", result.client_secret)) return report;
  if (!isSecret(result.client_secret)) {
    check.Fail("\"client_secret\" must be 43 characters of letters, digits, \"-\" and \"_\"");
    return report;
  }
  const char* const endpointForm = "an http:// or https:// address whose path ends in \"/api/v1\"";
  if (!check.Required("endpoints.production", result.production)) return report;
  if (result.production.empty()) {
    check.Fail("\"endpoints.production\" must not be empty");
    return report;
  }
  if (!isEndpoint(result.production)) {
    check.Fail(std::string("\"endpoints.production\" must be ") + endpointForm);
    return report;
  }
  if (!check.Required("website", result.website)) return report;
  std::string sitePath;
  if (!isWebAddress(result.website, sitePath)) {
    check.Fail("\"website\" must be an http:// or https:// address");
    return report;
  }

  const auto endpoint = [](const std::string& text) { return text.empty() || isEndpoint(text); };
  check.Optional("endpoints.localhost", result.localhost, endpointForm, endpoint);
  check.Optional("endpoints.localpow", result.localpow, endpointForm, endpoint);
  check.Optional("endpoints.staging", result.staging, endpointForm, endpoint);
  check.Number("spool_cap_mb", 1, 0xFFFFFFFFull, "a whole number of megabytes above 0",
               result.spool_cap_mb);
  check.Number("upload_spread_s", 0, kMaxUploadSpreadSeconds,
               "a whole number of seconds from 0 to 3600", result.upload_spread_s);
  check.Number("idle_timeout_seconds", 1, kLongestIdleTimeoutSeconds,
               "a whole number of seconds from 1 to 300", result.idle_timeout_seconds);
  out = result;
  return report;
}

bool LoadInstallation(const std::string& path, Installation& out, std::string& error) {
  const InstallationReport report = ReadInstallation(path, out);
  if (!report.Usable()) error = report.FaultLine();
  return report.Usable();
}

bool LoadInstallation(Installation& out, std::string& error) {
  return LoadInstallation(InstallationPath(), out, error);
}

}  // namespace Vantrell
