// Runs vantrell-dev-server as a child process, for tests whose own memory use must not include
// the server's: it reads back the server's address and the one-line record of each request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace Testing {

class DevServerProcess {
 public:
  // Writes an installation file with these credentials into a fresh temporary folder and
  // starts the server on it; throws std::runtime_error when it does not come up.
  DevServerProcess(const std::string& client_token, const std::string& client_secret);
  ~DevServerProcess();  // SIGTERM, wait, remove the folder
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  const std::string& BaseUrl() const { return m_base_url; }

  // The next "REQUEST ..." line that the server printed, waiting up to `timeout`; empty when
  // none came. The line reads: REQUEST <method> <path> status=<n> signature=<ok|bad|none>
  // fields=<count>[ file=<name>,<filename>,<content type>,<size>,<sha1>]
  std::string NextRequestLine(std::chrono::milliseconds timeout);

 private:
  std::string readLine(std::chrono::milliseconds timeout);

  std::string m_folder;
  std::string m_base_url;
  pid_t m_pid = -1;
  int m_output = -1;
  std::string m_pending;
};

}  // namespace Testing
