// Reads the installation file and checks every value's form before anything uses it, so that a
// broken installation gives one clear error instead of requests that the server rejects.
#include "backend/Vantrell/Installation.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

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

}  // namespace

std::string InstallationPath() {
  const char* const named = std::getenv("VANTRELL_INSTALLATION");
  return named && *named ? std::string(named) : std::string(kDefaultPath);
}

bool LoadInstallation(Installation& out, std::string& error) {
  return LoadInstallation(InstallationPath(), out, error);
}

bool LoadInstallation(const std::string& path, Installation& out, std::string& error) {
  const std::string where = "Installation file \"" + path + "\"";
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = where + " cannot be read: " + std::strerror(errno);
    return false;
  }
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_json(file, tree);
  } catch (const boost::property_tree::json_parser_error& e) {
    // The parser's message names the line and the kind of fault, never the text it read.
    error = where + " is not valid JSON: line " + std::to_string(e.line()) + ": " + e.message();
    return false;
  }
  if (!tree.data().empty() || (!tree.empty() && tree.front().first.empty())) {
    error = where + " must hold a JSON object";
    return false;
  }

  Installation result;
  const auto text = [&](const char* key, std::string& value, bool required) {
    const auto node = tree.get_child_optional(boost::property_tree::ptree::path_type(key, '.'));
    if (!node) {
      if (required) error = where + " lacks \"" + key + "\"";
      return !required;
    }
    if (!node->empty()) {
      error = where + ": \"" + key + "\" must be a text";
      return false;
    }
    value = node->data();
    return true;
  };
  if (!text("client_token", result.client_token, true)) return false;
  if (!isToken(result.client_token)) {
    error = where + ": \"client_token\" must be 22 ASCII letters and digits";
    return false;
  }
  if (!text("client_secret", result.client_secret, true)) return false;
  if (!isSecret(result.client_secret)) {
    error = where + ": \"client_secret\" must be 43 characters of letters, digits, \"-\" and \"_\"";
    return false;
  }

  const struct {
    const char* key;
    std::string* value;
    bool required;
  } endpoints[] = {{"endpoints.production", &result.production, true},
                   {"endpoints.localhost", &result.localhost, false},
                   {"endpoints.localpow", &result.localpow, false},
                   {"endpoints.staging", &result.staging, false}};
  for (const auto& endpoint : endpoints) {
    if (!text(endpoint.key, *endpoint.value, endpoint.required)) return false;
    if (!endpoint.value->empty() && !isEndpoint(*endpoint.value)) {
      error = where + ": \"" + endpoint.key +
              "\" must be an http:// or https:// address whose path ends in \"/api/v1\"";
      return false;
    }
  }
  if (result.production.empty()) {
    error = where + ": \"endpoints.production\" must not be empty";
    return false;
  }

  if (!text("website", result.website, true)) return false;
  std::string sitePath;
  if (!isWebAddress(result.website, sitePath)) {
    error = where + ": \"website\" must be an http:// or https:// address";
    return false;
  }

  // An optional whole number within [low, high]; false with `error` set for anything else.
  const auto number = [&](const char* key, uint64_t low, uint64_t high, const char* what,
                          uint32_t& value) {
    if (!tree.get_child_optional(key)) return true;
    std::string digits;
    if (!text(key, digits, false)) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long read = std::strtoull(digits.c_str(), &end, 10);
    const bool digitsOnly =
        !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                       [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digitsOnly || errno == ERANGE || *end != '\0' || read < low || read > high) {
      error = where + ": \"" + key + "\" must be " + what;
      return false;
    }
    value = static_cast<uint32_t>(read);
    return true;
  };
  if (!number("spool_cap_mb", 1, 0xFFFFFFFFull, "a whole number of megabytes above 0",
              result.spool_cap_mb)) {
    return false;
  }
  if (!number("upload_spread_s", 0, kMaxUploadSpreadSeconds,
              "a whole number of seconds from 0 to 3600", result.upload_spread_s)) {
    return false;
  }
  if (!number("idle_timeout_seconds", 1, kLongestIdleTimeoutSeconds,
              "a whole number of seconds from 1 to 300", result.idle_timeout_seconds)) {
    return false;
  }

  out = result;
  return true;
}

}  // namespace Vantrell
