// A network namespace of the test's own whose name look-ups never end: a loopback, a nameserver
// socket on it that this process holds and never answers from, and the resolv.conf naming it,
// which `ip netns exec` gives the programs it starts inside. Needs root (CI runs as root).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Testing {

class SilentResolver {
 public:
  SilentResolver();
  ~SilentResolver();  // removes the namespace and its resolv.conf
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Makes the namespace; empty when it stands, otherwise why it could not be made.
  std::string Make();

  // The command that runs a program inside: append the program's path and arguments.
  std::vector<std::string> Inside() const;

  // Whether a query reached the nameserver within `timeout`: a look-up has begun.
  bool WaitForQuery(std::chrono::milliseconds timeout) const;

 private:
  const std::string m_name;
  bool m_made = false;
  int m_socket = -1;
};

}  // namespace Testing
