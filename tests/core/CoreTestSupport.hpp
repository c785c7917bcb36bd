// Helpers shared by the tracking core's tests: private folders, the log records written
// during a test, the in-memory settings file, the installation file and time literals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tests/support/FakeApiServer.hpp"

namespace coretest {

// A scripted answer of the fake server with this status and body.
inline Testing::FakeApiServer::Reply Status(int status, const std::string& body) {
  Testing::FakeApiServer::Reply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

struct TempFolder {
  TempFolder();
  ~TempFolder();
  const boost::filesystem::path path;
};

// "2013-01-24 10:07:30" as a UTC instant.
boost::posix_time::ptime T(const std::string& text);

// One log record as written to standard output.
struct Record {
  std::string severity;  // "DEBUG", "INFO", "ERROR"
  std::string thread;
  std::string text;
};

// Captures standard output from construction until Stop (or destruction); the log writes
// every record there. Reading the records (Texts, Count, Raw) ends the capture.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Ends the capture (once) and returns the records written meanwhile.
  const std::vector<Record>& Stop();
  // Texts of the records, optionally only those whose text starts with `prefix`.
  std::vector<std::string> Texts(const std::string& prefix = "");
  size_t Count(const std::string& prefix);
  const std::string& Raw();

 private:
  bool m_stopped = false;
  std::string m_raw;
  std::vector<Record> m_records;
};

// The settings file of the tests: GetLocal lays these entries over the configuration and
// SetLocal replaces them. Reset at the start of every test that uses them.
void SetLocalSettings(const boost::property_tree::ptree& settings);
boost::property_tree::ptree LocalSettings();
int SetLocalCalls();
// With true, GetLocal throws as a settings file that cannot be read at all would.
void SetLocalSettingsFailure(bool fail);

// Writes an installation file into `folder` naming `base_url` as the production endpoint and
// points VANTRELL_INSTALLATION at it; returns the file. Uploads go at once unless
// `upload_spread_s` says otherwise.
boost::filesystem::path WriteInstallation(const boost::filesystem::path& folder,
                                          const std::string& base_url,
                                          uint32_t upload_spread_s = 0);
extern const char* const kClientToken;
extern const char* const kClientSecret;

// Waits (real time) until `done` holds.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 20000);

}  // namespace coretest
