// The fake REST API: cpp-httplib on 127.0.0.1, signature checks with the server's own copy of
// the client secret and nonce word, multipart parts streamed into a digest, scripted answers.
#include "tests/support/FakeApiServer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <stdexcept>

#include <httplib.h>

#include "tests/support/Sha1.hpp"

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a prebuilt library that ThreadSanitizer cannot see into; its string
// and buffer work between its own worker threads shows up as races. Ignore what the library
// calls itself; everything of ours that runs on its threads stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace Testing {
namespace {

// The server's own copy of the nonce word that every signature carries.
const char* const kServerNonce = "QUOKK";
const char* const kApiPrefix = "/api/v1";

// The server's own percent-encoding: every byte but ASCII letters and digits as %XX.
std::string percentEncode(const std::string& text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string sha1Hex(const std::string& text) {
  Sha1 sha;
  sha.Add(text.data(), text.size());
  return sha.Hex();
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string errorBody(const std::string& message) { return "{\"error\":" + jsonString(message) + "}"; }

bool isUnsignedDecimal(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isSignedDecimal(const std::string& text) {
  return !text.empty() && isUnsignedDecimal(text[0] == '-' ? text.substr(1) : text);
}

// "%Y-%m-%dT%H:%M:%SZ"
bool isUtcTime(const std::string& text) {
  static const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::string randomToken(size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string token;
  for (size_t i = 0; i < length; ++i) token += alphabet[pick(device)];
  return token;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The bytes of a generated body from any offset on, without holding more than one piece.
class GeneratedBody {
 public:
  explicit GeneratedBody(std::vector<std::pair<std::string, uint64_t>> pieces)
      : m_pieces(std::move(pieces)) {
    for (const auto& piece : m_pieces) m_size += piece.first.size() * piece.second;
  }
  uint64_t size() const { return m_size; }
  // Copies up to `capacity` bytes from `offset` on into `out`; returns how many.
  size_t read(uint64_t offset, char* out, size_t capacity) const {
    size_t copied = 0;
    uint64_t start = 0;
    for (const auto& piece : m_pieces) {
      const uint64_t length = piece.first.size() * piece.second;
      while (copied < capacity && offset >= start && offset < start + length) {
        const size_t at = static_cast<size_t>((offset - start) % piece.first.size());
        const size_t run = std::min<uint64_t>({piece.first.size() - at, capacity - copied,
                                               start + length - offset});
        std::copy_n(piece.first.data() + at, run, out + copied);
        copied += run;
        offset += run;
      }
      start += length;
    }
    return copied;
  }

 private:
  std::vector<std::pair<std::string, uint64_t>> m_pieces;
  uint64_t m_size = 0;
};

FakeApiServer::Reply json(int status, std::string body) {
  FakeApiServer::Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

}  // namespace

struct FakeApiServer::Impl {
  explicit Impl(FakeApiServer& owner) : owner(owner) {}

  void handle(const httplib::Request& in, httplib::Response& out,
              const httplib::ContentReader* reader);
  void readBody(const httplib::Request& in, const httplib::ContentReader& reader, Request& rec);
  void checkSignature(const httplib::Request& in, Request& rec) const;
  void send(Reply reply, httplib::Response& out);
  void sendGenerated(Reply reply, httplib::Response& out);

  FakeApiServer& owner;
  httplib::Server server;
};

std::string FakeApiServer::Request::Header(const std::string& name) const {
  for (const auto& header : headers) {
    if (equalsIgnoringCase(header.first, name)) return header.second;
  }
  return {};
}

std::string FakeApiServer::Request::Field(const std::string& name) const {
  for (const auto& field : fields) {
    if (field.first == name) return field.second;
  }
  return {};
}

bool FakeApiServer::Request::HasField(const std::string& name) const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& field) { return field.first == name; });
}

FakeApiServer::FakeApiServer(std::string client_token, std::string client_secret)
    : FakeApiServer(std::move(client_token), std::move(client_secret), Account()) {}

FakeApiServer::FakeApiServer(std::string client_token, std::string client_secret, Account account,
                             uint16_t port)
    : m_client_token(std::move(client_token)),
      m_client_secret(std::move(client_secret)),
      m_account([&] {
        if (account.api_token.empty()) account.api_token = randomToken(32);
        return std::move(account);
      }()),
      m_impl(std::make_unique<Impl>(*this)) {
  httplib::Server& server = m_impl->server;
  // Room for the several client threads of the concurrency tests plus delayed answers.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(static_cast<size_t>(1) << 40);
  Impl* impl = m_impl.get();
  server.Get(".*", [impl](const httplib::Request& in, httplib::Response& out) {
    impl->handle(in, out, nullptr);
  });
  const auto withBody = [impl](const httplib::Request& in, httplib::Response& out,
                               const httplib::ContentReader& reader) {
    impl->handle(in, out, &reader);
  };
  server.Post(".*", withBody);
  server.Put(".*", withBody);
  server.Delete(".*", withBody);

  if (port == 0) {
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) throw std::runtime_error("FakeApiServer: cannot bind to 127.0.0.1");
    m_port = static_cast<uint16_t>(bound);
  } else {
    if (!server.bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("FakeApiServer: cannot bind to 127.0.0.1:" + std::to_string(port));
    }
    m_port = port;
  }
  m_listener = std::thread([&server] { server.listen_after_bind(); });
  // stop() is a no-op until the listener runs, so the destructor must not race ahead of it.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeApiServer::~FakeApiServer() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_impl->server.stop();
  m_listener.join();
}

std::string FakeApiServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + kApiPrefix;
}

void FakeApiServer::Enqueue(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queued[path].push_back(std::move(reply));
}

void FakeApiServer::SetReply(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fixed[path] = std::move(reply);
}

void FakeApiServer::ClearReplies() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queued.clear();
  m_fixed.clear();
}

void FakeApiServer::SetRequireSignature(bool require) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_require_signature = require;
}

void FakeApiServer::SetFileContentLimit(size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_content_limit = bytes;
}

std::vector<FakeApiServer::Request> FakeApiServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

size_t FakeApiServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests.size();
}

FakeApiServer::Request FakeApiServer::LastRequest() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests.empty() ? Request{} : m_requests.back();
}

bool FakeApiServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void FakeApiServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_requests.clear();
}

void FakeApiServer::SetObserver(std::function<void(const Request&)> observer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_observer = std::move(observer);
}

std::optional<FakeApiServer::Reply> FakeApiServer::nextScripted(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto queued = m_queued.find(path);
  if (queued != m_queued.end() && !queued->second.empty()) {
    Reply reply = std::move(queued->second.front());
    queued->second.pop_front();
    return reply;
  }
  const auto fixed = m_fixed.find(path);
  if (fixed != m_fixed.end()) return fixed->second;
  return std::nullopt;
}

void FakeApiServer::record(const Request& request) {
  std::function<void(const Request&)> observer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
    observer = m_observer;
  }
  m_changed.notify_all();
  if (observer) observer(request);
}

bool FakeApiServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_changed.wait_for(lock, duration, [&] { return m_stopping; });
}

// The demo account's answers, as the real server gives them by default.
FakeApiServer::Reply FakeApiServer::defaultReply(const Request& rec) const {
  const std::string path = rec.path.substr(std::string(kApiPrefix).size());
  const bool signedIn =
      !rec.auth_token.empty() &&
      (rec.auth_token == m_account.api_token ||
       std::find(m_account.more_tokens.begin(), m_account.more_tokens.end(), rec.auth_token) !=
           m_account.more_tokens.end());
  const Reply unauthorized = json(401, errorBody("Unauthorized"));
  const bool post = rec.method == "POST";
  const bool get = rec.method == "GET";

  if (post && path == "/auth") {
    if (rec.Field("email") == m_account.email && !m_account.password.empty() &&
        rec.Field("password") == m_account.password) {
      return json(200, "{\"api_token\":" + jsonString(m_account.api_token) + "}");
    }
    return json(401, errorBody("Invalid email or password"));
  }
  if (post && path == "/auth/validate") {
    return signedIn ? json(200, "{\"success\":true}") : json(401, errorBody("Invalid API token"));
  }
  if (get && path == "/auth/info") {
    if (!signedIn) return unauthorized;
    return json(200, "{\"id\":" + std::to_string(m_account.user_id) +
                         ",\"name\":" + jsonString(m_account.name) +
                         ",\"email\":" + jsonString(m_account.email) + "}");
  }
  if (post && path == "/auth/client") {
    const std::string version = rec.Field("client[version]");
    if (version.empty() || !isUtcTime(rec.Field("client[time]"))) {
      return json(422, errorBody("client[version] and client[time] are required"));
    }
    return json(200, "{\"status\":\"current\",\"version\":" + jsonString(version) +
                         ",\"time_delta\":0}");
  }
  if (get && path == "/projects") {
    if (!signedIn) return unauthorized;
    std::string body = "[";
    for (const auto& project : m_account.projects) {
      if (body.size() > 1) body += ",";
      body += "{\"id\":" + std::to_string(project.first) + ",\"name\":" +
              jsonString(project.second) + "}";
    }
    return json(200, body + "]");
  }
  const auto knownProject = [&](const std::string& id) {
    return std::any_of(m_account.projects.begin(), m_account.projects.end(),
                       [&](const auto& project) { return std::to_string(project.first) == id; });
  };
  if (post && path == "/activities") {
    if (!signedIn) return unauthorized;
    if (!knownProject(rec.Field("activity[project_id]"))) {
      return json(422, errorBody("Unknown project"));
    }
    if (!isUtcTime(rec.Field("activity[starts_at]"))) {
      return json(422, errorBody("activity[starts_at] is not a UTC time"));
    }
    for (const char* name : {"activity[keyboard]", "activity[mouse]", "activity[overall]",
                             "activity[tracked]"}) {
      if (!isUnsignedDecimal(rec.Field(name))) {
        return json(422, errorBody(std::string(name) + " is not a count"));
      }
    }
    return json(201, "{\"success\":true}");
  }
  if (post && path == "/screens") {
    if (!signedIn) return unauthorized;
    if (!rec.file || rec.file->name != "screen[shot]" || rec.file->size == 0) {
      return json(422, errorBody("screen[shot] is missing"));
    }
    if (!knownProject(rec.Field("screen[project_id]"))) {
      return json(422, errorBody("Unknown project"));
    }
    if (!isUtcTime(rec.Field("screen[time_slot]")) || !isUtcTime(rec.Field("screen[recorded_at]"))) {
      return json(422, errorBody("screen[time_slot] and screen[recorded_at] must be UTC times"));
    }
    for (const char* name : {"screen[screen]", "screen[width]", "screen[height]"}) {
      if (!isUnsignedDecimal(rec.Field(name))) {
        return json(422, errorBody(std::string(name) + " is not a number"));
      }
    }
    for (const char* name : {"screen[offset_x]", "screen[offset_y]"}) {
      if (!isSignedDecimal(rec.Field(name))) {
        return json(422, errorBody(std::string(name) + " is not a number"));
      }
    }
    return json(201, "{\"success\":true}");
  }
  return json(404, errorBody("Not found"));
}

void FakeApiServer::Impl::handle(const httplib::Request& in, httplib::Response& out,
                                 const httplib::ContentReader* reader) {
  Request rec;
  rec.method = in.method;
  rec.target = in.target;
  const size_t question = in.target.find('?');
  rec.path = in.target.substr(0, question);
  if (question != std::string::npos) rec.query = in.target.substr(question);
  for (const auto& header : in.headers) rec.headers.emplace_back(header.first, header.second);
  if (reader) readBody(in, *reader, rec);
  checkSignature(in, rec);

  bool requireSignature;
  {
    std::lock_guard<std::mutex> lock(owner.m_mutex);
    requireSignature = owner.m_require_signature;
  }
  const bool underApi = rec.path.compare(0, std::string(kApiPrefix).size(), kApiPrefix) == 0;
  const std::string scriptKey = underApi ? rec.path.substr(std::string(kApiPrefix).size()) : rec.path;
  Reply reply;
  if (requireSignature && !rec.signature_ok) {
    reply = json(401, errorBody(rec.has_authorization ? "Invalid signature" : "Not signed"));
  } else if (auto scripted = owner.nextScripted(scriptKey)) {
    reply = std::move(*scripted);
  } else if (!rec.multipart_ok) {
    reply = json(400, errorBody("Malformed multipart body"));
  } else if (underApi) {
    reply = owner.defaultReply(rec);
  } else {
    reply = json(404, errorBody("Not found"));
  }
  rec.status = reply.status;
  owner.record(rec);
  send(std::move(reply), out);
}

void FakeApiServer::Impl::readBody(const httplib::Request& in, const httplib::ContentReader& reader,
                                   Request& rec) {
  size_t limit;
  {
    std::lock_guard<std::mutex> lock(owner.m_mutex);
    limit = owner.m_content_limit;
  }
  if (!in.is_multipart_form_data()) {
    reader([&](const char* data, size_t size) {
      rec.body_size += size;
      if (rec.body.size() < limit) rec.body.append(data, std::min(size, limit - rec.body.size()));
      return true;
    });
    return;
  }
  rec.multipart = true;
  struct Part {
    bool is_file = false;
    std::string value;
    FilePart file;
    Sha1 sha;
  };
  std::optional<Part> part;
  const auto finish = [&] {
    if (!part) return;
    if (!part->is_file) {
      rec.fields.emplace_back(part->file.name, part->value);
    } else if (!rec.file) {
      part->file.sha1 = part->sha.Hex();
      rec.file = part->file;
    }
    part.reset();
  };
  rec.multipart_ok = reader(
      [&](const httplib::MultipartFormData& header) {
        finish();
        part.emplace();
        part->is_file = !header.filename.empty();
        part->file.name = header.name;
        part->file.filename = header.filename;
        part->file.content_type = header.content_type;
        rec.part_names.push_back(header.name);
        return true;
      },
      [&](const char* data, size_t size) {
        if (!part) return false;
        if (!part->is_file) {
          part->value.append(data, size);
          return true;
        }
        part->sha.Add(data, size);
        part->file.size += size;
        std::string& kept = part->file.content;
        if (kept.size() < limit) kept.append(data, std::min(size, limit - kept.size()));
        return true;
      });
  finish();
}

// Recomputes the signature over the base text that the signing client builds: method, URL,
// query, client token, timestamp, nonce, client secret and API token, joined by "&".
void FakeApiServer::Impl::checkSignature(const httplib::Request& in, Request& rec) const {
  rec.has_authorization = in.has_header("Authorization");
  if (!rec.has_authorization || in.get_header_value_count("Authorization") != 1) return;
  // cpp-httplib 0.11 percent-decodes header values on arrival, so the parameters are found
  // by their names (the API token, last but one, may hold anything) and the encoded forms
  // that entered the client's base text are rebuilt with the canonical encoding.
  const std::string header = in.get_header_value("Authorization");
  static const std::string prefix = "Vantrell token=";
  if (header.compare(0, prefix.size(), prefix) != 0) return;
  const size_t timestampAt = header.find("&timestamp=", prefix.size());
  const size_t nonceAt = header.find("&nonce=", timestampAt);
  const size_t authAt = header.find("&auth=", nonceAt);
  const size_t signatureAt = header.rfind("&signature=");
  if (timestampAt == std::string::npos || nonceAt == std::string::npos ||
      authAt == std::string::npos || signatureAt == std::string::npos || signatureAt < authAt) {
    return;
  }
  const auto between = [&](size_t from, size_t length, size_t to) {
    return header.substr(from + length, to - from - length);
  };
  const std::string token = header.substr(prefix.size(), timestampAt - prefix.size());
  const std::string timestamp = between(timestampAt, 11, nonceAt);
  const std::string nonce = between(nonceAt, 7, authAt);
  rec.auth_token = between(authAt, 6, signatureAt);
  const std::string signature = header.substr(signatureAt + 11);
  rec.timestamp = timestamp;

  if (owner.m_client_token.empty() || token != owner.m_client_token) return;
  if (nonce != kServerNonce) return;
  if (!isUnsignedDecimal(timestamp) || (timestamp.size() > 1 && timestamp[0] == '0')) return;

  // The client signs the URL it was given, which may already hold a query, and then the query
  // it appended: try every place where that split can fall.
  const std::string origin = "http://" + in.get_header_value("Host");
  const std::string& target = in.target;
  const size_t firstQuestion = target.find('?');
  std::vector<size_t> splits = {target.size()};
  for (size_t i = firstQuestion; i < target.size(); ++i) {
    if (target[i] == '?' ? i == firstQuestion : target[i] == '&') splits.push_back(i);
  }
  for (const size_t split : splits) {
    const std::string base = rec.method + "&" + percentEncode(origin + target.substr(0, split)) +
                             "&" + percentEncode(target.substr(split)) + "&" +
                             percentEncode(token) + "&" + timestamp + "&" + percentEncode(nonce) +
                             "&" + percentEncode(owner.m_client_secret) + "&" +
                             percentEncode(rec.auth_token);
    if (sha1Hex(base) == signature) {
      rec.signature_ok = true;
      return;
    }
  }
}

void FakeApiServer::Impl::send(Reply reply, httplib::Response& out) {
  out.status = reply.status;
  for (const auto& header : reply.headers) out.set_header(header.first, header.second);
  if (reply.delay.count() > 0 && !owner.pause(reply.delay)) {
    out.set_content(reply.body, reply.content_type);
    return;
  }
  if (reply.close_mid_reply) {
    auto body = std::make_shared<std::string>(reply.body);
    if (body->size() < 2) body->resize(2, ' ');
    out.set_content_provider(body->size(), reply.content_type,
                             [body](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(body->data(), body->size() / 2);
                               return false;  // drops the connection
                             });
    return;
  }
  if (!reply.generated.empty()) {
    sendGenerated(std::move(reply), out);
    return;
  }
  if (reply.trickle.count() > 0 && !reply.body.empty()) {
    auto body = std::make_shared<std::string>(reply.body);
    FakeApiServer& owner = this->owner;
    const auto pauseEach = reply.trickle;
    out.set_content_provider(body->size(), reply.content_type,
                             [body, &owner, pauseEach](size_t offset, size_t, httplib::DataSink& sink) {
                               if (!owner.pause(pauseEach)) return false;
                               return sink.write(body->data() + offset, 1);
                             });
    return;
  }
  out.set_content(reply.body, reply.content_type);
}

void FakeApiServer::Impl::sendGenerated(Reply reply, httplib::Response& out) {
  auto body = std::make_shared<GeneratedBody>(std::move(reply.generated));
  FakeApiServer& owner = this->owner;
  const auto pauseEach = reply.trickle;
  const size_t step = pauseEach.count() > 0 ? 1 : 64 * 1024;
  // Writes the next step from `offset`; false ends the reply (done, stopping or gone).
  const auto sendFrom = [body, &owner, pauseEach, step](size_t offset, httplib::DataSink& sink) {
    if (pauseEach.count() > 0 && !owner.pause(pauseEach)) return false;
    char buffer[64 * 1024];
    const size_t length = body->read(offset, buffer, step);
    return length > 0 && sink.write(buffer, length);
  };
  if (reply.chunked) {
    out.set_chunked_content_provider(
        reply.content_type, [body, sendFrom](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          return sendFrom(offset, sink);
        });
    return;
  }
  out.set_content_provider(static_cast<size_t>(body->size()), reply.content_type,
                           [sendFrom](size_t offset, size_t, httplib::DataSink& sink) {
                             return sendFrom(offset, sink);
                           });
}

}  // namespace Testing
