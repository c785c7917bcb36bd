// The HTTP verbs against the fake API server over real loopback: status classes, JSON replies,
// query and multipart building, transport failures, the connect and stall limits, aborting,
// the foreground transfers' deadline and stop, threads, a large streamed upload, and that no
// credential reaches standard output or error.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "backend/Exception.hpp"
#include "backend/NetworkAccess.hpp"
#include "tests/support/DevServerProcess.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/Sha1.hpp"
#include "tests/support/TlsServer.hpp"

namespace {

using boost::property_tree::ptree;
using Testing::FakeApiServer;

// The fake server below is built with this same pair, so requests signed with it pass the server's
// signature check. The output test also searches captured output for the secret.
const char* const kToken = "Tk7Qm2Lr9Vx4Nc8Hs3Pw1Z";
const char* const kSecret = "Sx-9f_Lq2Wm7Rt4Yb8Nc3Vd6Kh1Jg5Pz0Aa-Ee_Ii00";

// Runs `action` and returns the exception of type E it throws; fails the test otherwise.
template <typename E>
E thrown(const std::function<void()>& action) {
  // If nothing is thrown, or something else is, the failure is recorded and a default-constructed
  // E is still returned, so callers can keep reading it. E must therefore be default
  // constructible. An exception derived from E is caught and returned as a plain E.
  try {
    action();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    // Only std::exception descendants are reported here; anything else passes through the helper
    // unchanged.
    ADD_FAILURE() << "other exception: " << Exception::TypeName(e) << " " << e.what();
    return E();
  }
  ADD_FAILURE() << "nothing thrown";
  return E();
}

// Each pair becomes a child whose key is the name and whose data is the value. push_back keeps
// list order and duplicates, which the query and multipart tests rely on.
ptree fields(std::initializer_list<std::pair<const char*, const char*>> list) {
  ptree tree;
  for (const auto& field : list) tree.push_back(ptree::value_type(field.first, ptree(field.second)));
  return tree;
}

// A fresh folder under the system's temporary folder, removed with the object.
struct TempFolder {
  // unique_path turns each % into a random hex digit, so parallel runs get distinct folders.
  TempFolder()
      : path(boost::filesystem::temp_directory_path() /
             boost::filesystem::unique_path("vantrell-http-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path);
  }
  ~TempFolder() {
    // Removal goes through an error code so the destructor never throws, even if the folder is
    // already gone.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
  }
  boost::filesystem::path path;
};

// NetworkAccess is initialised once for the whole suite, while each test gets a fresh fake server
// from the member below.
class NetworkAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { NetworkAccess::Initialize(); }
  static void TearDownTestSuite() { NetworkAccess::Deinitialize(); }
  // The stall and connect limits are set through static calls and outlive a test. Putting them
  // back here keeps a test that lowers them from shortening the transfers of later tests.
  void TearDown() override {
    NetworkAccess::SetStallLimit(std::chrono::seconds(120));
    NetworkAccess::SetConnectLimit(std::chrono::seconds(30));
  }

  // The targets expected below, such as "/api/v1/q" for url("/q"), show that BaseUrl already ends
  // with the API prefix.
  std::string url(const std::string& path) const { return server.BaseUrl() + path; }
  // The third argument is the account's token, which the server records as auth_token. `client`
  // leaves it empty and so arrives with an empty one.
  NetworkAccess::Credentials signedIn() const {
    return NetworkAccess::Credentials(kToken, kSecret, server.DemoAccount().api_token);
  }

  static FakeApiServer::Reply reply(int status, const std::string& body) {
    FakeApiServer::Reply r;
    r.status = status;
    r.body = body;
    return r;
  }

  FakeApiServer server{kToken, kSecret};
  const NetworkAccess::Credentials client{kToken, kSecret, ""};
};

// Only 2xx statuses give a result. 401 and 403 become UnauthorizedError, and every other status,
// including 204 and the redirects, becomes BadRequestError carrying the status as its code and the
// body as its message.
TEST_F(NetworkAccessTest, StatusClassesBecomeResultsOrTypedExceptions) {
  enum Outcome { Result, Unauthorized, BadRequest };
  const struct {
    int status;
    Outcome outcome;
  } cases[] = {{200, Result}, {201, Result},       {204, BadRequest},   {301, BadRequest},
               {302, BadRequest}, {304, BadRequest}, {401, Unauthorized}, {403, Unauthorized},
               {404, BadRequest}, {422, BadRequest}, {500, BadRequest},   {503, BadRequest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // 204 and 304 carry no body in HTTP, so they get an empty one. Every other status gets a JSON
    // object echoing it, for example {"code":404} for 404.
    FakeApiServer::Reply r = reply(c.status, c.status == 204 || c.status == 304
                                                 ? ""
                                                 : "{\"code\":" + std::to_string(c.status) + "}");
    // Redirects get a Location pointing elsewhere, so following one would show up as a second
    // request in the count checked below.
    if (c.status / 100 == 3) r.headers = {{"Location", url("/elsewhere")}};
    server.Enqueue("/status", r);
    const size_t before = server.RequestCount();
    const auto call = [&] { return NetworkAccess::GET(client, url("/status"), ptree()); };
    if (c.outcome == Result) {
      // The tree keeps numbers as text, so a 200 reply yields the string "200".
      EXPECT_EQ(call().get<std::string>("code"), std::to_string(c.status));
    } else if (c.outcome == Unauthorized) {
      const auto e = thrown<Exception::UnauthorizedError>(call);
      EXPECT_EQ(Exception::GetResultCode(e), static_cast<uint32_t>(c.status));
      EXPECT_EQ(Exception::GetErrorMessage(e), r.body);
    } else {
      const auto e = thrown<Exception::BadRequestError>(call);
      EXPECT_EQ(Exception::GetResultCode(e), static_cast<uint32_t>(c.status));
      EXPECT_EQ(Exception::GetErrorMessage(e), r.body);
    }
    EXPECT_EQ(server.RequestCount(), before + 1) << "redirects are not followed";
  }
}

// Both "[]" and "{}" become empty trees. In the object, the duplicate key "b" is kept in place,
// and get returns the first one, "5". true and null come back as the texts "true" and "null", and
// array elements become children with empty keys.
TEST_F(NetworkAccessTest, RepliesParseIntoTextTreesOrFailAsJson) {
  server.Enqueue("/json", reply(200, "[]"));
  server.Enqueue("/json", reply(200, "{}"));
  server.Enqueue("/json",
                 reply(200, "{\"b\":5,\"a\":true,\"n\":null,\"s\":\"x\",\"b\":6,\"l\":[1,\"2\"]}"));
  const auto get = [&] { return NetworkAccess::GET(client, url("/json"), ptree()); };
  EXPECT_TRUE(get().empty());
  EXPECT_TRUE(get().empty());
  const ptree tree = get();
  std::vector<std::string> keys;
  for (const auto& child : tree) keys.push_back(child.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "n", "s", "b", "l"}));
  EXPECT_EQ(tree.get<std::string>("b"), "5");
  EXPECT_EQ(tree.get<std::string>("a"), "true");
  EXPECT_EQ(tree.get<std::string>("n"), "null");
  EXPECT_EQ(tree.get<std::string>("s"), "x");
  const ptree& list = tree.get_child("l");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front().first, "");
  EXPECT_EQ(list.back().second.data(), "2");

  // The 201 status shows that success does not spare the body from parsing. A bare scalar, an
  // empty body or cut-off JSON ends in the parser's own exception rather than a NetworkAccess one.
  for (const char* body : {"not json", "true", "", "{\"a\":"}) {
    SCOPED_TRACE(body);
    server.Enqueue("/json", reply(201, body));
    EXPECT_THROW(get(), boost::property_tree::json_parser_error);
  }
}

// Parameters follow a '?', or a '&' when the URL already has a query, and keep their insertion
// order. Names and values are percent-escaped byte by byte: "x y/\xC3\xA9" becomes
// "x%20y%2F%C3%A9", and '&' and '=' are escaped too.
TEST_F(NetworkAccessTest, GetBuildsAndSignsTheQuery) {
  const struct {
    std::string path;
    ptree params;
    std::string target;
  } cases[] = {
      {"/q", ptree(), "/api/v1/q"},
      {"/q", fields({{"a", "1"}, {"b", "2"}}), "/api/v1/q?a=1&b=2"},
      {"/q?x=0", fields({{"a", "1"}, {"b", "2"}}), "/api/v1/q?x=0&a=1&b=2"},
      {"/q", fields({{"z k", "x y/\xC3\xA9"}, {"a", "&="}}), "/api/v1/q?z%20k=x%20y%2F%C3%A9&a=%26%3D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The first two characters give "/q" for both path forms, so the reply is queued under the
    // path without its query string.
    server.Enqueue(c.path.substr(0, 2), reply(200, "{}"));
    NetworkAccess::GET(client, url(c.path), c.params);
    const auto rec = server.LastRequest();
    EXPECT_EQ(rec.method, "GET");
    EXPECT_EQ(rec.target, c.target);
    EXPECT_TRUE(rec.signature_ok);
  }
}

// No reply is queued, so the fake server's own handling of /auth/validate answers. The request
// still carries a signed Authorization header, with neither fields nor parts.
TEST_F(NetworkAccessTest, PostWithoutFieldsIsStillSigned) {
  const ptree result = NetworkAccess::POST(signedIn(), url("/auth/validate"), ptree());
  EXPECT_EQ(result.get<std::string>("success"), "true");
  const auto rec = server.LastRequest();
  EXPECT_EQ(rec.method, "POST");
  EXPECT_TRUE(rec.has_authorization);
  EXPECT_TRUE(rec.signature_ok);
  EXPECT_EQ(rec.auth_token, server.DemoAccount().api_token);
  EXPECT_TRUE(rec.fields.empty());
  EXPECT_TRUE(rec.part_names.empty());
}

// Values travel as multipart fields, not URL-encoded. '&', '=' and quotes therefore arrive
// unchanged, and the field order matches insertion.
TEST_F(NetworkAccessTest, PostSendsFieldsInInsertionOrder) {
  const ptree params = fields({{"email", server.DemoAccount().email.c_str()},
                               {"password", server.DemoAccount().password.c_str()},
                               {"client[a b]", "x&y=\"z\""}});
  const ptree result = NetworkAccess::POST(client, url("/auth"), params);
  EXPECT_EQ(result.get<std::string>("api_token"), server.DemoAccount().api_token);
  const auto rec = server.LastRequest();
  ASSERT_TRUE(rec.multipart);
  EXPECT_EQ(rec.fields, (std::vector<std::pair<std::string, std::string>>{
                            {"email", server.DemoAccount().email},
                            {"password", server.DemoAccount().password},
                            {"client[a b]", "x&y=\"z\""}}));
  EXPECT_EQ(rec.auth_token, "");
}

// The body is a few marker bytes around 70000 filler bytes, 70006 in all.
TEST_F(NetworkAccessTest, UploadPutsTheFilePartFirst) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(70000, 'j') + "\xFF\xD9";
  std::istringstream file(jpeg);
  const ptree params = fields({{"zeta", "1"}, {"alpha", "-1280"}, {"mid", "2013-01-24T10:00:00Z"}});
  server.Enqueue("/upload", reply(201, "{\"id\":9}"));
  const ptree result = NetworkAccess::POST(signedIn(), url("/upload"), params, "screen[shot]", &file,
                                           static_cast<int64_t>(jpeg.size()));
  EXPECT_EQ(result.get<std::string>("id"), "9");
  const auto rec = server.LastRequest();
  EXPECT_TRUE(rec.signature_ok);
  // The file part comes before the fields, which keep insertion order (zeta before alpha) rather
  // than being sorted.
  EXPECT_EQ(rec.part_names, (std::vector<std::string>{"screen[shot]", "zeta", "alpha", "mid"}));
  ASSERT_TRUE(rec.file);
  // The filename and content type are set by the client whatever the stream holds.
  EXPECT_EQ(rec.file->filename, "upload.jpg");
  EXPECT_EQ(rec.file->content_type, "image/jpeg");
  EXPECT_EQ(rec.file->size, jpeg.size());
  EXPECT_EQ(rec.file->content, jpeg);
  EXPECT_EQ(rec.Field("alpha"), "-1280");
}

// An ifstream on a missing path is failed from the start. The client is promised 1000 bytes but
// can read none, and the transfer must end as a NetworkError with both a code and a text.
TEST_F(NetworkAccessTest, UploadStreamThatFailsAbortsTheTransfer) {
  std::ifstream missing("/nonexistent/vantrell/shot.jpg", std::ios::binary);
  const auto e = thrown<Exception::NetworkError>([&] {
    NetworkAccess::POST(signedIn(), url("/screens"), ptree(), "screen[shot]", &missing, 1000);
  });
  EXPECT_NE(Exception::GetResultCode(e), 0u);
  EXPECT_FALSE(Exception::GetResultText(e).empty());
}

TEST_F(NetworkAccessTest, PutStreamsTheBody) {
  std::istringstream body("put body");
  server.Enqueue("/put", reply(200, "{\"ok\":1}"));
  // The length 8 is exactly the size of "put body".
  EXPECT_EQ(NetworkAccess::PUT(client, url("/put"), &body, 8).get<std::string>("ok"), "1");
  const auto rec = server.LastRequest();
  EXPECT_EQ(rec.method, "PUT");
  EXPECT_EQ(rec.body, "put body");
  EXPECT_TRUE(rec.signature_ok);
}

TEST_F(NetworkAccessTest, CredentialVariantsReachTheServer) {
  // Unsigned requests are only answered while the server's signature requirement is off.
  server.SetRequireSignature(false);
  server.SetReply("/who", reply(200, "{}"));
  NetworkAccess::GET(NetworkAccess::NOCREDS, url("/who"), ptree());
  EXPECT_FALSE(server.LastRequest().has_authorization);
  // A credential with an empty token sends no Authorization header, just as NOCREDS does.
  NetworkAccess::GET(NetworkAccess::Credentials("", kSecret, "api"), url("/who"), ptree());
  EXPECT_FALSE(server.LastRequest().has_authorization);
  NetworkAccess::GET(client.WithAuthToken("user token"), url("/who"), ptree());
  EXPECT_TRUE(server.LastRequest().signature_ok);
  EXPECT_EQ(server.LastRequest().auth_token, "user token");
  // A wrong secret is caught by the server's own check.
  server.SetRequireSignature(true);
  // Once the requirement is back on, a request signed with the wrong secret is rejected by the
  // server with 401, not by the client.
  const auto e = thrown<Exception::UnauthorizedError>([&] {
    NetworkAccess::GET(NetworkAccess::Credentials(kToken, "wrong", ""), url("/who"), ptree());
  });
  EXPECT_EQ(Exception::GetResultCode(e), 401u);
  EXPECT_FALSE(server.LastRequest().signature_ok);
}

TEST_F(NetworkAccessTest, TransportFailuresAreNetworkErrors) {
  // A bound socket that does not listen refuses connections for as long as it is held.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the kernel picks a free port, and getsockname then reads it
  // back for the URL.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/v1/projects";

  // This reply is queued once and is used up by the second case only.
  FakeApiServer::Reply dropped = reply(200, "{\"projects\":[1,2,3,4,5,6,7,8]}");
  dropped.close_mid_reply = true;
  server.Enqueue("/projects", dropped);

  const struct {
    std::string url;
    uint32_t code;
  } cases[] = {
      {refused, 7},                   // could not connect
      {url("/projects"), 18},         // reply shorter than announced
      {"file:///etc/hostname", 1},    // protocols other than HTTP and HTTPS are refused
      {"ftp://127.0.0.1/x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // thrown records failures instead of returning early, so every case runs and the socket is
    // closed afterwards.
    const auto e =
        thrown<Exception::NetworkError>([&] { NetworkAccess::GET(client, c.url, ptree()); });
    EXPECT_EQ(Exception::GetResultCode(e), c.code);
    EXPECT_FALSE(Exception::GetResultText(e).empty());
  }
  close(sock);
}

// A listener that never accepts and whose queue is full drops every further connection
// attempt unanswered, so the client's connect limit is the only thing that ends the wait.
TEST_F(NetworkAccessTest, ConnectionNotAcceptedWithinTheConnectLimitIsANetworkError) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 still lets the kernel queue a little. The four fillers below use up that room,
  // so the client's own attempt is neither accepted nor refused.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking sockets make connect return at once, so filling the queue never stalls the
    // test. Their results do not matter.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(filler, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);  // queued or dropped
    fillers.push_back(filler);
  }
  const std::string unanswered =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/v1/projects";

  NetworkAccess::SetConnectLimit(std::chrono::seconds(2));
  const auto started = std::chrono::steady_clock::now();
  const auto e = thrown<Exception::NetworkError>(
      [&] { NetworkAccess::GET(client, unanswered, ptree()); });
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(Exception::GetResultCode(e), 28u);  // timed out
  // The lower bound shows the wait really lasted the whole 2-second connect limit.
  EXPECT_GE(waited, std::chrono::seconds(2));
  // Well before the stall limit (120 s), which would otherwise have ended it.
  EXPECT_LT(waited, std::chrono::seconds(60));
  for (const int filler : fillers) close(filler);
  close(listener);
}

// The handshake fails before any HTTP is sent, which is why the TLS server must count no requests
// at all.
TEST_F(NetworkAccessTest, UntrustedCertificateIsRefused) {
  Testing::TlsServer tls;
  const auto e = thrown<Exception::NetworkError>(
      [&] { NetworkAccess::GET(client, tls.Url() + "api/v1/projects", ptree()); });
  EXPECT_EQ(Exception::GetResultCode(e), 60u);  // peer certificate cannot be authenticated
  EXPECT_EQ(tls.RequestCount(), 0);
}

TEST_F(NetworkAccessTest, StalledTransferEndsAtTheStallLimit) {
  NetworkAccess::SetStallLimit(std::chrono::seconds(2));
  FakeApiServer::Reply stall = reply(200, "{}");
  // With a 2-second stall limit against a 5-minute delay, the stall limit is what gets tested.
  stall.delay = std::chrono::minutes(5);  // far beyond the limit: only the limit can end it
  server.Enqueue("/slow", stall);
  const auto e = thrown<Exception::NetworkError>(
      [&] { NetworkAccess::GET(client, url("/slow"), ptree()); });
  EXPECT_EQ(Exception::GetResultCode(e), 28u);  // timed out
}

// At one byte every 200 ms, the 22 bytes take longer than the 2-second stall limit in total, but
// progress never pauses that long. This shows the limit measures time without progress, not total
// time.
TEST_F(NetworkAccessTest, TransferThatKeepsMovingOutlastsTheStallLimit) {
  NetworkAccess::SetStallLimit(std::chrono::seconds(2));
  FakeApiServer::Reply trickle = reply(200, "{\"slowly\":\"arriving\"}");  // 22 bytes
  trickle.trickle = std::chrono::milliseconds(200);                      // about 4.4 s in all
  server.Enqueue("/slow", trickle);
  EXPECT_EQ(NetworkAccess::GET(client, url("/slow"), ptree()).get<std::string>("slowly"),
            "arriving");
}

TEST_F(NetworkAccessTest, AbortAllTransfersEndsTransfersInFlight) {
  FakeApiServer::Reply stall = reply(200, "{}");
  stall.delay = std::chrono::minutes(5);
  // SetReply, unlike Enqueue, serves the same stalled reply to each of the three threads.
  server.SetReply("/slow", stall);
  const int kThreads = 3;
  std::atomic<int> networkErrors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      try {
        NetworkAccess::GET(client, url("/slow"), ptree());
      } catch (const Exception::NetworkError& e) {
        // Everything else is swallowed, so only transfers ended by the abort add to the count.
        if (Exception::GetResultCode(e) == 42) ++networkErrors;  // aborted by callback
      } catch (...) {
      }
    });
  }
  // Waiting until the server holds all three requests makes sure the abort hits transfers that are
  // really in flight.
  ASSERT_TRUE(server.WaitForRequests(kThreads, std::chrono::seconds(60)));
  NetworkAccess::AbortAllTransfers();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(networkErrors.load(), kThreads);
  // Transfers started afterwards are not affected.
  EXPECT_EQ(NetworkAccess::GET(signedIn(), url("/projects"), ptree()).size(), 3u);
}

// The stop check of the foreground tests: a flag the test raises.
std::atomic<bool> stopAsked{false};
// A plain function, since SetStopCheck is given a function pointer and this test state lives in
// the flag above.
bool StopAsked() { return stopAsked.load(); }

// A reply that keeps moving (5 bytes a second, above every other limit) for about 4.4 s.
FakeApiServer::Reply Trickling() {
  FakeApiServer::Reply r;
  r.body = "{\"slowly\":\"arriving\"}";  // 22 bytes
  r.trickle = std::chrono::milliseconds(200);
  return r;
}

// Elapsed steady-clock time as fractional seconds, for the bounds checks below.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ForegroundTransfersTest : public NetworkAccessTest {
 protected:
  // The foreground settings are reset before the base class puts back the stall and connect
  // limits. The flag is lowered too, so a later stop test starts unstopped.
  void TearDown() override {
    NetworkAccess::SetForegroundDeadline(std::chrono::seconds(30));
    NetworkAccess::SetStopCheck(nullptr);
    stopAsked = false;
    NetworkAccessTest::TearDown();
  }
};

// Only a transfer made in the scope has the overall deadline; the same reply outside it, or on
// another thread while the scope lives, arrives whole.
TEST_F(ForegroundTransfersTest, OnlyForegroundTransfersEndAtTheDeadline) {
  // The reply takes about 4.4 s and the deadline is 1 s, so only a transfer under the deadline
  // fails.
  NetworkAccess::SetForegroundDeadline(std::chrono::seconds(1));
  server.SetReply("/slow", Trickling());
  {
    // While this object lives, transfers made on this thread count as foreground. The thread
    // started below does not get the deadline.
    NetworkAccess::ForegroundRequests waited;
    std::string other;
    std::thread background([&] {
      other = NetworkAccess::GET(client, url("/slow"), ptree()).get<std::string>("slowly");
    });
    const auto started = std::chrono::steady_clock::now();
    const auto e = thrown<Exception::NetworkError>(
        [&] { NetworkAccess::POST(client, url("/slow"), fields({{"a", "1"}})); });
    const double waited_for = secondsSince(started);
    EXPECT_EQ(Exception::GetResultCode(e), 28u);  // timed out, as a lost network gives
    EXPECT_GE(waited_for, 1.0);
    // 4 s stays below the 4.4 s the whole reply needs, so the POST cannot have waited for it.
    EXPECT_LT(waited_for, 4.0);  // before the whole reply came
    background.join();
    EXPECT_EQ(other, "arriving");
    {
      NetworkAccess::ForegroundRequests nested;
    }
    // An inner scope's end leaves the outer one in force.
    thrown<Exception::NetworkError>([&] { NetworkAccess::GET(client, url("/slow"), ptree()); });
  }
  // Outside every scope, the same reply arrives whole.
  EXPECT_EQ(NetworkAccess::GET(client, url("/slow"), ptree()).get<std::string>("slowly"),
            "arriving");
}

// A stop ends the foreground transfer in flight, and any started later, at once; transfers of
// other threads go on.
TEST_F(ForegroundTransfersTest, StopCheckEndsForegroundTransfersOnly) {
  // The background request is made and seen by the server first, so the server's second request
  // can only be the foreground GET.
  NetworkAccess::SetStopCheck(&StopAsked);
  FakeApiServer::Reply stall = reply(200, "{}");
  stall.delay = std::chrono::minutes(5);
  server.SetReply("/slow", stall);
  std::atomic<bool> backgroundEnded{false};
  std::thread background([&] {
    try {
      NetworkAccess::GET(client, url("/slow"), ptree());
    } catch (...) {
    }
    backgroundEnded = true;
  });
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(60)));

  NetworkAccess::ForegroundRequests waited;
  std::thread stopper([&] {
    // The flag is raised only once that second request reaches the server, so the stop lands while
    // the foreground transfer is in flight.
    if (server.WaitForRequests(2, std::chrono::seconds(60))) stopAsked = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto e = thrown<Exception::NetworkError>(
      [&] { NetworkAccess::GET(client, url("/slow"), ptree()); });
  stopper.join();
  EXPECT_EQ(Exception::GetResultCode(e), 42u);  // aborted by callback
  EXPECT_LT(secondsSince(started), 10.0);
  // Once stopping, a new foreground request does not wait for the server at all.
  const auto again = std::chrono::steady_clock::now();
  thrown<Exception::NetworkError>([&] { NetworkAccess::GET(client, url("/slow"), ptree()); });
  EXPECT_LT(secondsSince(again), 3.0);
  // The check is asked several times a second: two seconds more and the other thread would have
  // ended too, had it been asked.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The stop check is never applied to the other thread's transfer. Only AbortAllTransfers ends
  // it, so the join below can return.
  EXPECT_FALSE(backgroundEnded.load());
  NetworkAccess::AbortAllTransfers();
  background.join();
}

// 8 threads × 4 rounds × 3 requests give 96 requests. Each successful one adds 1 to the counter,
// and the upload adds 1 whenever it does not throw.
TEST_F(NetworkAccessTest, RequestsFromSeveralThreadsAtOnce) {
  const int kThreads = 8;
  const int kRounds = 4;
  std::atomic<int> succeeded{0};
  server.SetReply("/upload", reply(201, "{}"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          if (NetworkAccess::GET(signedIn(), url("/projects"), ptree()).size() == 3) ++succeeded;
          const ptree activity = fields({{"activity[project_id]", "2"},
                                         {"activity[starts_at]", "2013-01-24T10:00:00Z"},
                                         {"activity[keyboard]", "1"},
                                         {"activity[mouse]", "2"},
                                         {"activity[overall]", "3"},
                                         {"activity[tracked]", "600"}});
          // No reply is set for /activities, so the fake server's own handling must report
          // success.
          if (NetworkAccess::POST(signedIn(), url("/activities"), activity).get<std::string>(
                  "success") == "true") {
            ++succeeded;
          }
          std::istringstream shot("shot " + std::to_string(t));
          NetworkAccess::POST(signedIn(), url("/upload"), ptree(), "screen[shot]", &shot,
                              static_cast<int64_t>(shot.str().size()));
          ++succeeded;
        } catch (const std::exception& e) {
          ADD_FAILURE() << Exception::TypeName(e) << " " << e.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), kThreads * kRounds * 3);
  const auto requests = server.Requests();
  EXPECT_EQ(requests.size(), static_cast<size_t>(kThreads * kRounds * 3));
  // Every request carrying a valid signature shows that concurrent signing does not mix up
  // requests.
  for (const auto& rec : requests) EXPECT_TRUE(rec.signature_ok) << rec.target;
}

// Points file descriptors 1 and 2 at a file for the object's lifetime.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::string& path) {
    // Pending C stdio and cout output is flushed first, so nothing written before the capture ends
    // up in the file.
    std::fflush(nullptr);
    std::cout.flush();
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The original descriptors are saved with dup so the destructor can put them back.
    m_out = dup(STDOUT_FILENO);
    m_err = dup(STDERR_FILENO);
    dup2(file, STDOUT_FILENO);
    dup2(file, STDERR_FILENO);
    // Descriptors 1 and 2 now refer to the file, so its own descriptor is no longer needed.
    close(file);
  }
  ~CapturedOutput() {
    // Flushing before restoring makes anything buffered during the capture land in the file, not
    // on the real terminal.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    dup2(m_out, STDOUT_FILENO);
    dup2(m_err, STDERR_FILENO);
    close(m_out);
    close(m_err);
  }

 private:
  int m_out;
  int m_err;
};

TEST_F(NetworkAccessTest, NoCredentialReachesStandardOutputOrError) {
  TempFolder folder;
  const std::string capture = (folder.path / "output.txt").string();
  const std::string password = server.DemoAccount().password;
  {
    // The calls below cover a sign-in, a rejected sign-in, a signed query, an upload whose reply
    // is not JSON and a stalled transfer. This runs success, error and time-out paths while output
    // is captured.
    CapturedOutput captured(capture);
    NetworkAccess::POST(client, url("/auth"),
                        fields({{"email", server.DemoAccount().email.c_str()},
                                {"password", password.c_str()}}));
    try {
      NetworkAccess::POST(client, url("/auth"), fields({{"email", "x"}, {"password", password.c_str()}}));
    } catch (const Exception::UnauthorizedError&) {
    }
    NetworkAccess::GET(signedIn(), url("/projects"), fields({{"page", "1"}}));
    std::istringstream shot("jpeg");
    server.Enqueue("/screens", reply(200, "not json"));
    try {
      NetworkAccess::POST(signedIn(), url("/screens"), ptree(), "screen[shot]", &shot, 4);
    } catch (const boost::property_tree::json_parser_error&) {
    }
    // The 1-second stall limit ends the one-minute delay quickly. TearDown puts the limit back.
    NetworkAccess::SetStallLimit(std::chrono::seconds(1));
    FakeApiServer::Reply stall = reply(200, "{}");
    stall.delay = std::chrono::minutes(1);
    server.Enqueue("/auth/info", stall);
    try {
      NetworkAccess::GET(signedIn(), url("/auth/info"), ptree());
    } catch (const Exception::NetworkError&) {
    }
  }
  std::ifstream in(capture);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The debug records were captured, so the check below looks at real output.
  ASSERT_NE(output.find("POST " + url("/auth")), std::string::npos) << output;
  ASSERT_NE(output.find("GET " + url("/projects")), std::string::npos) << output;

  // Besides the secret, the token and the password, the list holds an escaped form of the secret's
  // start and the text that opens the header and its signature.
  std::vector<std::string> secrets = {kSecret, "Sx%2D9f%5FLq2Wm7", server.DemoAccount().api_token,
                                      password, "Vantrell token=", "signature="};
  for (const auto& rec : server.Requests()) {
    const std::string header = rec.Header("Authorization");
    const size_t signature = header.find("signature=");
    // Adding 10 skips "signature=" itself, so for a header ending "signature=abc" the value "abc"
    // is added.
    if (signature != std::string::npos) secrets.push_back(header.substr(signature + 10));
  }
  for (const auto& secret : secrets) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "\"" << secret << "\" in:\n" << output;
  }
}

// A line such as "VmRSS:   12345 kB" matches the prefix "VmRSS:". stol skips the spaces and stops
// at " kB", giving 12345. The result is -1 when the field is absent.
long statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// This test is outside the fixture, so it initialises and deinitialises NetworkAccess itself.
TEST(NetworkAccessLargeUpload, StreamsFiftyMegabytesWithoutHoldingThem) {
  NetworkAccess::Initialize();
  // 50 << 20 is 52428800 bytes, written in 1 MiB blocks.
  const uint64_t kSize = 50ull << 20;
  TempFolder folder;
  const std::string path = (folder.path / "large.jpg").string();
  std::string expectedSha1;
  {
    std::ofstream out(path, std::ios::binary);
    Testing::Sha1 sha;
    std::string block(1 << 20, '\0');
    for (uint64_t written = 0; written < kSize; written += block.size()) {
      // The first byte of each 4096-byte page gets its page index truncated to a char. Blocks then
      // differ, so the hash also checks that content arrives in order.
      for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>((written + i) / 4096);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      sha.Add(block.data(), block.size());
    }
    expectedSha1 = sha.Hex();
  }
  // The server runs in its own process, so this process's memory is the client's alone.
  Testing::DevServerProcess server(kToken, kSecret);
  const NetworkAccess::Credentials creds(kToken, kSecret, "");
  // A first small upload brings libcurl's buffers into being before the baseline is taken.
  std::istringstream small("warm");
  // These credentials have no user token, so the server answers 401 both here and for the large
  // upload.
  EXPECT_THROW(NetworkAccess::POST(creds, server.BaseUrl() + "/screens", ptree(), "screen[shot]",
                                   &small, 4),
               Exception::UnauthorizedError);
  // Reading this warm-up's line here means the next read returns the large upload's line.
  ASSERT_NE(server.NextRequestLine(std::chrono::seconds(30)), "");

  // VmRSS is current resident memory and VmHWM its peak. The peak also catches any growth that is
  // freed again before the second reading.
  const long rssBefore = statusKilobytes("VmRSS");
  const long peakBefore = statusKilobytes("VmHWM");
  std::ifstream file(path, std::ios::binary);
  // Signed in or not, the server answers after reading the whole body: 401 without a token.
  EXPECT_THROW(NetworkAccess::POST(creds, server.BaseUrl() + "/screens",
                                   fields({{"screen[project_id]", "1"}}), "screen[shot]", &file,
                                   static_cast<int64_t>(kSize)),
               Exception::UnauthorizedError);
  const long rssAfter = statusKilobytes("VmRSS");
  const long peakAfter = statusKilobytes("VmHWM");

  const std::string line = server.NextRequestLine(std::chrono::seconds(60));
  EXPECT_NE(line.find("POST /api/v1/screens status=401 signature=ok fields=1"), std::string::npos)
      << line;
  EXPECT_NE(line.find("file=screen[shot],upload.jpg,image/jpeg," + std::to_string(kSize) + "," +
                      expectedSha1),
            std::string::npos)
      << line;
  std::cout << "Uploading " << (kSize >> 20) << " MB: VmRSS " << rssBefore << " -> " << rssAfter
            << " kB, VmHWM " << peakBefore << " -> " << peakAfter << " kB" << std::endl;
  // 52428800 / 1024 / 4 is 12800 kB, so neither figure may grow by that much while the 50 MiB file
  // is sent.
  const long limitKb = static_cast<long>(kSize / 1024 / 4);  // a quarter of the file
  EXPECT_LT(rssAfter - rssBefore, limitKb) << "VmRSS " << rssBefore << " -> " << rssAfter << " kB";
  EXPECT_LT(peakAfter - peakBefore, limitKb) << "VmHWM " << peakBefore << " -> " << peakAfter << " kB";
  NetworkAccess::Deinitialize();
}

}  // namespace
