// Starts the standalone fake API server with posix_spawn (safe in a threaded test process) and
// reads its standard output through a pipe.
#include "tests/support/DevServerProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

extern char** environ;

namespace Testing {

DevServerProcess::DevServerProcess(const std::string& client_token,
                                   const std::string& client_secret) {
  std::string folderTemplate =
      (boost::filesystem::temp_directory_path() / "vantrell-dev-server-XXXXXX").string();
  if (!mkdtemp(folderTemplate.data())) throw std::runtime_error("mkdtemp failed");
  m_folder = folderTemplate;
  const std::string installation = m_folder + "/installation.json";
  {
    std::ofstream file(installation);
    file << "{\"client_token\":\"" << client_token << "\",\"client_secret\":\"" << client_secret
         << "\",\"endpoints\":{\"production\":\"http://127.0.0.1:1/api/v1\"},"
         << "\"website\":\"http://127.0.0.1:1\"}\n";
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<std::string> args = {VANTRELL_DEV_SERVER_PATH, "--installation", installation,
                                   "--record"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  m_output = pipeFds[0];
  if (spawned != 0) {
    m_pid = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
  const std::string line = readLine(std::chrono::seconds(30));
  const std::string prefix = "Listening on ";
  if (line.compare(0, prefix.size(), prefix) != 0) {
    throw std::runtime_error("the development server did not start: " + line);
  }
  m_base_url = line.substr(prefix.size());
}

DevServerProcess::~DevServerProcess() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (m_output >= 0) close(m_output);
  boost::system::error_code ignored;
  boost::filesystem::remove_all(m_folder, ignored);
}

std::string DevServerProcess::NextRequestLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    const std::string line = readLine(left);
    if (line.compare(0, 8, "REQUEST ") == 0) return line;
    if (line.empty()) return {};
  }
}

std::string DevServerProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t end = m_pending.find('\n');
    if (end != std::string::npos) {
      const std::string line = m_pending.substr(0, end);
      m_pending.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd waiting{m_output, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[4096];
    const ssize_t got = read(m_output, buffer, sizeof buffer);
    if (got <= 0) return {};
    m_pending.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace Testing
