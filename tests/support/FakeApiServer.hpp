// A stand-in for the REST API on 127.0.0.1: it checks every request's signature the way the
// real server does, records what it received and answers from a script or a small demo account.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Testing {

class FakeApiServer {
 public:
  // The account that the default answers know.
  struct Account {
    std::string email = "demo@example.org";
    std::string password = "demo-password";
    std::string api_token;  // a random one when left empty
    // Further tokens of the same account, as after signing in again elsewhere.
    std::vector<std::string> more_tokens;
    uint32_t user_id = 1;
    std::string name = "Demo User";
    std::vector<std::pair<uint32_t, std::string>> projects = {
        {1, "Vantrell Client"}, {2, "Website"}, {3, "Internal"}};
  };

  // A scripted answer.
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited out (interruptibly) before the status line is sent.
    std::chrono::milliseconds delay{0};
    // Announces the whole body's length, sends the first half and closes the connection.
    bool close_mid_reply = false;
    // When non-zero the body goes out one byte at a time with this pause before each byte.
    std::chrono::milliseconds trickle{0};
    // A body of any size made while it is sent, never held whole: each piece's text repeated
    // its count of times, in order. Takes the place of `body` when not empty.
    std::vector<std::pair<std::string, uint64_t>> generated;
    // A generated body goes out in chunks without an announced length.
    bool chunked = false;
  };

  struct FilePart {
    std::string name;
    std::string filename;
    std::string content_type;
    uint64_t size = 0;
    std::string sha1;      // lowercase hexadecimal digest of the whole content
    std::string content;   // the first FileContentLimit() bytes
  };

  // One request as received.
  struct Request {
    std::string method;
    std::string target;  // raw request target: path and query as sent
    std::string path;    // raw path, e.g. "/api/v1/auth"
    std::string query;   // raw query with its leading "?", or empty
    // As cpp-httplib 0.11 hands them over: names in sorted order, values percent-decoded.
    std::vector<std::pair<std::string, std::string>> headers;
    bool multipart = false;
    bool multipart_ok = true;  // false when the multipart body did not parse
    std::vector<std::pair<std::string, std::string>> fields;  // text parts, in order
    std::vector<std::string> part_names;  // every part's name in order, file parts included
    std::optional<FilePart> file;         // the first part that carried a file name
    std::string body;                     // a body that is not multipart, up to the limit
    uint64_t body_size = 0;
    bool has_authorization = false;
    bool signature_ok = false;
    std::string timestamp;   // the header's "timestamp=" value
    std::string auth_token;  // the header's "auth=" value, decoded
    int status = 0;          // what the server answered

    std::string Header(const std::string& name) const;  // case-insensitive, "" when absent
    std::string Field(const std::string& name) const;   // first of that name, "" when absent
    bool HasField(const std::string& name) const;
  };

  // Starts listening on 127.0.0.1, on an ephemeral port unless `port` names one. The client
  // token and secret are the installation's; the server keeps its own copy of the nonce word.
  FakeApiServer(std::string client_token, std::string client_secret);
  FakeApiServer(std::string client_token, std::string client_secret, Account account,
                uint16_t port = 0);
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  uint16_t Port() const { return m_port; }
  // "http://127.0.0.1:<port>/api/v1"
  std::string BaseUrl() const;
  const Account& DemoAccount() const { return m_account; }

  // Scripts, keyed by the path below "/api/v1" ("/auth", "/projects", ...; any other path
  // works too). Enqueued answers are used once each, in order, before any SetReply answer;
  // with neither, the demo account answers.
  void Enqueue(const std::string& path, Reply reply);
  void SetReply(const std::string& path, Reply reply);
  void ClearReplies();

  // With false, requests with a missing or wrong signature are answered as if signed (they
  // are still recorded with signature_ok false). True by default: they get 401.
  void SetRequireSignature(bool require);
  // File parts and plain bodies are kept up to this many bytes; the digest covers all of it.
  void SetFileContentLimit(size_t bytes);

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  Request LastRequest() const;  // an empty record when there is none
  // True when at least `count` requests have been recorded (a request is recorded before its
  // answer is delayed or sent) within `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Called on the server's thread with each request as it is recorded.
  void SetObserver(std::function<void(const Request&)> observer);

 private:
  struct Impl;
  std::optional<Reply> nextScripted(const std::string& path);
  Reply defaultReply(const Request& request) const;
  void record(const Request& request);
  // Waits up to `duration`; false when the server is stopping.
  bool pause(std::chrono::milliseconds duration);

  const std::string m_client_token;
  const std::string m_client_secret;
  const Account m_account;
  std::unique_ptr<Impl> m_impl;
  uint16_t m_port = 0;
  std::thread m_listener;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_stopping = false;
  bool m_require_signature = true;
  size_t m_content_limit = 1 << 20;
  std::map<std::string, std::deque<Reply>> m_queued;
  std::map<std::string, Reply> m_fixed;
  std::vector<Request> m_requests;
  std::function<void(const Request&)> m_observer;
};

}  // namespace Testing
