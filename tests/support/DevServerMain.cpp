// vantrell-dev-server: the fake REST API as a standalone program on 127.0.0.1 with the demo
// account, for the demonstration and for tests that need the server in another process.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "backend/Vantrell/Installation.hpp"
#include "tests/support/FakeApiServer.hpp"

namespace {

const char* const kUsage =
    "usage: vantrell-dev-server [--port N] [--installation FILE] [--email ADDRESS] [--record]\n"
    "  Serves the API on 127.0.0.1 (port 0, the default, picks a free one) and prints\n"
    "  \"Listening on <base URL>\". The client token and secret come from the installation\n"
    "  file (default: $VANTRELL_INSTALLATION or /etc/vantrell/installation.json); the demo\n"
    "  account's password from $VANTRELL_DEMO_PASSWORD (without it no sign-in succeeds).\n"
    "  --record prints one line per request. SIGINT or SIGTERM stops the server.\n";

std::string describe(const Testing::FakeApiServer::Request& request) {
  std::string line = "REQUEST " + request.method + " " + request.path +
                     " status=" + std::to_string(request.status) + " signature=" +
                     (request.signature_ok ? "ok" : request.has_authorization ? "bad" : "none") +
                     " fields=" + std::to_string(request.fields.size());
  if (request.file) {
    const auto& file = *request.file;
    line += " file=" + file.name + "," + file.filename + "," + file.content_type + "," +
            std::to_string(file.size) + "," + file.sha1;
  }
  // What an upload carried (its counts, its monitor); sign-in fields hold a password and are
  // never printed.
  if (request.path == "/api/v1/activities" || request.path == "/api/v1/screens") {
    for (const auto& field : request.fields) line += " " + field.first + "=" + field.second;
  }
  return line;
}

int fail(const std::string& message) {
  std::cerr << "vantrell-dev-server: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string installationPath = Vantrell::InstallationPath();
  Testing::FakeApiServer::Account account;
  bool recordRequests = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return fail("bad port");
      port = static_cast<int>(value);
    } else if (arg == "--installation" && hasValue) {
      installationPath = argv[++i];
    } else if (arg == "--email" && hasValue) {
      account.email = argv[++i];
    } else if (arg == "--record") {
      recordRequests = true;
    } else {
      std::cerr << kUsage;
      return arg == "--help" ? 0 : 2;
    }
  }

  // The client's own loader and limits: a file the client refuses is refused here too.
  Vantrell::Installation installation;
  const Vantrell::InstallationReport report =
      Vantrell::ReadInstallation(installationPath, installation);
  for (const std::string& replaced : report.replaced) {
    std::cerr << "vantrell-dev-server: " << replaced << "\n";
  }
  if (!report.Usable()) return fail(report.FaultLine());
  const char* const password = std::getenv("VANTRELL_DEMO_PASSWORD");
  account.password = password ? password : "";
  if (account.password.empty()) {
    std::cerr << "vantrell-dev-server: VANTRELL_DEMO_PASSWORD is not set; sign-in will fail\n";
  }

  // Block the stop signals before any server thread exists, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<Testing::FakeApiServer> server;
  try {
    server = std::make_unique<Testing::FakeApiServer>(
        installation.client_token, installation.client_secret, account, static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (recordRequests) {
    server->SetObserver([](const Testing::FakeApiServer::Request& request) {
      static std::mutex printing;
      std::lock_guard<std::mutex> lock(printing);
      std::cout << describe(request) << std::endl;
    });
  }
  std::cout << "Listening on " << server->BaseUrl() << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}
