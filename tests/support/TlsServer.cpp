// The certificate and key are made with OpenSSL into a temporary folder for each server.
#include "tests/support/TlsServer.hpp"

#include <cstdio>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Testing {
namespace {

// A uniquely named temporary folder, removed with its contents when the object ends; removal
// errors are ignored.
struct Folder {
  Folder()
      : path(boost::filesystem::temp_directory_path() /
             boost::filesystem::unique_path("vantrell-tls-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path);
  }
  ~Folder() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
  }
  boost::filesystem::path path;
};

void writeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  // A P-256 key; version 2 means an X.509 v3 certificate, valid from a minute ago to an hour ahead
  // so small clock differences do not reject it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("TlsServer: cannot make a key");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* const name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, so the certificate signs itself.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("TlsServer: cannot sign the certificate");
  }
  FILE* const certFile = std::fopen(certPath.c_str(), "w");
  FILE* const keyFile = std::fopen(keyPath.c_str(), "w");
  // Either file failing to open, or either write failing, ends in one exception; both files are
  // closed first.
  const bool written = certFile && keyFile && PEM_write_X509(certFile, cert.get()) &&
                       PEM_write_PrivateKey(keyFile, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  if (certFile) std::fclose(certFile);
  if (keyFile) std::fclose(keyFile);
  if (!written) throw std::runtime_error("TlsServer: cannot write the certificate");
}

}  // namespace

struct TlsServer::Impl {
  Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}
  httplib::SSLServer server;
};

TlsServer::TlsServer() {
  // The folder and both files are removed when the constructor returns.
  Folder folder;
  const std::string cert = (folder.path / "cert.pem").string();
  const std::string key = (folder.path / "key.pem").string();
  writeSelfSigned(cert, key);
  m_impl = std::make_unique<Impl>(cert, key);  // the server has read both files by now
  httplib::SSLServer& server = m_impl->server;
  if (!server.is_valid()) throw std::runtime_error("TlsServer: the certificate was not accepted");
  // Every GET, whatever the path, is counted and answered with an empty JSON object.
  server.Get(".*", [this](const httplib::Request&, httplib::Response& out) {
    ++m_requests;
    out.set_content("{}", "application/json");
  });
  // The system picks a free port; zero or below means binding failed.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("TlsServer: cannot bind to 127.0.0.1");
  m_port = static_cast<uint16_t>(port);
  // The lambda holds a reference into m_impl, which outlives the thread until the destructor joins
  // it; the loop below waits so Url works as soon as construction ends.
  m_listener = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
  // Stopping ends listen_after_bind, so the join returns.
  m_impl->server.stop();
  m_listener.join();
}

std::string TlsServer::Url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }

}  // namespace Testing
