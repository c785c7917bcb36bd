// The installation's settings: the client credentials, the servers' base URLs and the web
// site, read from one JSON file that the installer writes (never built into the program).
#pragma once

#include <cstdint>
#include <string>

namespace Vantrell {

// The built-in idle time-out, the longest an installation may set.
constexpr uint32_t kLongestIdleTimeoutSeconds = 300;

struct Installation {
  std::string client_token;   // 22 ASCII letters and digits
  std::string client_secret;  // 43 characters of URL-safe base64; never log it
  // Base URLs: "http://" or "https://", a host, and the path "/api/v1" without a trailing "/".
  // Only production is required; the others are empty when the file leaves them out.
  std::string production;
  std::string localhost;
  std::string localpow;
  std::string staging;
  std::string website;        // the web site's address, e.g. for the password-reset page
  uint32_t spool_cap_mb = 500;  // optional "spool_cap_mb", a whole number above 0
  // Optional "upload_spread_s": items queued while the uploads were idle go out after a
  // random delay of up to this many seconds, so that a fleet of clients whose clocks agree
  // does not reach the server in the same second; 0 sends them at once.
  uint32_t upload_spread_s = 60;
  // Optional "idle_timeout_seconds", 1 to the built-in time-out: an installation (or a test)
  // may ask about idle time sooner, never later, so no file can keep idle time unasked.
  uint32_t idle_timeout_seconds = kLongestIdleTimeoutSeconds;
};

constexpr uint32_t kMaxUploadSpreadSeconds = 3600;

// The file named by the environment variable VANTRELL_INSTALLATION when it is set and not
// empty, otherwise "/etc/vantrell/installation.json".
std::string InstallationPath();

// Reads and checks the installation file at `path`. On success fills `out` and returns true.
// On failure leaves `out` unchanged, returns false and puts into `error` one line that names
// the file and what is wrong with it, ready for a single Error record; the line never holds
// the client secret or any other value read from the file.
bool LoadInstallation(const std::string& path, Installation& out, std::string& error);

// The same for InstallationPath().
bool LoadInstallation(Installation& out, std::string& error);

}  // namespace Vantrell
