// The namespace through iproute2 (`ip netns`), the nameserver's socket made by a thread that
// enters the namespace (setns), since a network namespace is a thread's own.
#include "tests/support/SilentResolver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>

namespace Testing {
namespace {

const char* const kNameserver = "127.0.0.53";
// However the system's resolver is set up, it waits 30 s per try, twice, for this one.
const char* const kResolvConf = "nameserver 127.0.0.53\noptions timeout:30 attempts:2\n";

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "ip";
}

}  // namespace

SilentResolver::SilentResolver() : m_name("vantrell-lookup-" + std::to_string(getpid())) {}

SilentResolver::~SilentResolver() {
  if (m_socket >= 0) close(m_socket);
  if (m_made) run(ipProgram() + " netns del " + m_name);
  boost::system::error_code ignored;
  boost::filesystem::remove_all("/etc/netns/" + m_name, ignored);
}

std::string SilentResolver::Make() {
  if (geteuid() != 0) return "network namespaces need root";
  const std::string ip = ipProgram();
  run(ip + " netns del " + m_name);  // left by a run of this process id that was killed
  if (!run(ip + " netns add " + m_name)) return "`ip netns add` failed (iproute2, CAP_SYS_ADMIN)";
  m_made = true;
  if (!run(ip + " -n " + m_name + " link set lo up")) return "no loopback in the namespace";
  const boost::filesystem::path conf = "/etc/netns/" + m_name + "/resolv.conf";
  boost::system::error_code error;
  boost::filesystem::create_directories(conf.parent_path(), error);
  std::ofstream(conf.string()) << kResolvConf;
  if (error || !boost::filesystem::exists(conf)) return "cannot write " + conf.string();
  std::string failure;
  std::thread inside([&] {
    const int ns = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      failure = "cannot enter the namespace";
    } else {
      m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      inet_pton(AF_INET, kNameserver, &address.sin_addr);
      if (m_socket < 0 ||
          bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failure = "cannot bind the nameserver's socket";
      }
    }
    if (ns >= 0) close(ns);
  });
  inside.join();
  return failure;
}

std::vector<std::string> SilentResolver::Inside() const {
  return {ipProgram(), "netns", "exec", m_name};
}

bool SilentResolver::WaitForQuery(std::chrono::milliseconds timeout) const {
  pollfd waiting{m_socket, POLLIN, 0};
  return poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace Testing
