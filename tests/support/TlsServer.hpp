// An HTTPS server on 127.0.0.1 with a freshly made self-signed certificate, which no client
// that verifies certificates will trust: it shows that TLS verification is left switched on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace Testing {

class TlsServer {
 public:
  TlsServer();  // throws std::runtime_error when it cannot start
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string Url() const;       // "https://127.0.0.1:<port>/"
  int RequestCount() const { return m_requests.load(); }  // requests that got past the handshake

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::atomic<int> m_requests{0};
  uint16_t m_port = 0;
  std::thread m_listener;
};

}  // namespace Testing
