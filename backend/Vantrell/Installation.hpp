// The installation's settings: the client credentials, the servers' base URLs and the web
// site, read from one JSON file that the installer writes (never built into the program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// A larger file is no installation file: it is refused before it is read, as the settings
// file is.
constexpr size_t kMaxInstallationBytes = 1024 * 1024;

// The file named by the environment variable VANTRELL_INSTALLATION when it is set and not
// empty, otherwise "/etc/vantrell/installation.json".
std::string InstallationPath();

// What reading the installation file found.
struct InstallationReport {
  std::string path;
  // Empty when the file can be used; otherwise why not, one clause for the administrator
  // ("it does not exist", "\"client_token\" must be ..."), never holding a value of the file.
  std::string fault;
  // One line per optional value that is out of range or of the wrong type, naming the key, the
  // value found and the default used instead; the file is still used.
  std::vector<std::string> replaced;

  bool Usable() const { return fault.empty(); }
  // The fault as one line for a single Error record, naming the file.
  std::string FaultLine() const;
};

// Reads and checks the installation file at `path`: only a regular file (a link to one is
// followed) of at most kMaxInstallationBytes, opened without waiting on a pipe or a device,
// nested no deeper than the settings file may be. Fills `out` when the file can be used and
// leaves it unchanged otherwise.
InstallationReport ReadInstallation(const std::string& path, Installation& out);

// The same as one outcome: true when the file can be used; otherwise false with the fault line
// in `error`. The replaced values are left to the caller that reports them (the back end).
bool LoadInstallation(const std::string& path, Installation& out, std::string& error);

// The same for InstallationPath().
bool LoadInstallation(Installation& out, std::string& error);

}  // namespace Vantrell
