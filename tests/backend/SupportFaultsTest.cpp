// Replies a hostile or broken server can send, and thread ends the pool must not lose: nesting
// deep enough to exhaust the stack, bodies of any size, error texts of any size, trickles that
// keep a transfer alive for ever, and a thread that has left the pool but not yet ended.
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "backend/Exception.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/ThreadPool.hpp"
#include "backend/Utility.hpp"
#include "tests/backend/LogTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"

namespace {

using boost::property_tree::ptree;
using Testing::FakeApiServer;
using Pieces = std::vector<std::pair<std::string, uint64_t>>;

const char* const kToken = "Tk7Qm2Lr9Vx4Nc8Hs3Pw1Z";
const char* const kSecret = "Sx-9f_Lq2Wm7Rt4Yb8Nc3Vd6Kh1Jg5Pz0Aa-Ee_Ii00";

FakeApiServer::Reply generated(int status, Pieces pieces) {
  FakeApiServer::Reply reply;
  reply.status = status;
  reply.generated = std::move(pieces);
  return reply;
}

// A JSON text of `depth` nested arrays around one number.
Pieces nestedArrays(uint64_t depth) { return {{"[", depth}, {"1", 1}, {"]", depth}}; }

// Runs `action`; the text of what it threw, with its type, or "" when it threw nothing.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception::NetworkError& e) {
    return "NetworkError " + std::to_string(Exception::GetResultCode(e));
  } catch (const boost::property_tree::json_parser_error& e) {
    return "json " + e.message();
  } catch (const std::exception& e) {
    return Exception::TypeName(e) + " " + e.what();
  }
  return "";
}

class HostileReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { NetworkAccess::Initialize(); }
  static void TearDownTestSuite() { NetworkAccess::Deinitialize(); }
  void TearDown() override {
    NetworkAccess::SetStallLimit(std::chrono::seconds(120));
    NetworkAccess::SetLowSpeedFloor(10, std::chrono::seconds(120));
  }

  std::string url(const std::string& path) const { return server.BaseUrl() + path; }
  std::string get(const std::string& path) {
    return failureOf([&] { NetworkAccess::GET(client, url(path), ptree()); });
  }

  FakeApiServer server{kToken, kSecret};
  const NetworkAccess::Credentials client{kToken, kSecret, ""};
};

TEST_F(HostileReplies, NestingBeyondSixtyFourLevelsFailsAsAParseErrorOnEveryVerb) {
  const std::string deep = "nesting deeper than 64 levels";
  const struct {
    const char* what;
    Pieces body;
    std::string failure;  // "" when the reply parses
  } cases[] = {
      {"100,000 arrays", nestedArrays(100000), "json " + deep},
      {"100,000 objects", {{"{\"a\":", 100000}, {"1", 1}, {"}", 100000}}, "json " + deep},
      {"unclosed", {{"[", 100000}}, "json " + deep},
      {"64 levels", nestedArrays(64), ""},
      {"65 levels", nestedArrays(65), "json " + deep},
      {"brackets inside a string", {{"{\"a\":\"", 1}, {"[{", 100000}, {"\"}", 1}}, ""},
      {"escaped quote and backslash keep the string open",
       {{"[\"\\\"\\\\\\\"", 1}, {"[", 100000}, {"\"]", 1}}, ""},
      {"escaped backslash closes the string", {{"[\"\\\\\"", 1}, {",", 1}, {"[", 65}, {"]", 66}},
       "json " + deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.Enqueue("/deep", generated(200, c.body));
    EXPECT_EQ(get("/deep"), c.failure);
  }
  // The same on the paths of the form post and the upload.
  server.SetReply("/deep", generated(201, nestedArrays(100000)));
  EXPECT_EQ(failureOf([&] { NetworkAccess::POST(client, url("/deep"), ptree()); }), "json " + deep);
  std::istringstream shot("jpeg");
  EXPECT_EQ(failureOf([&] {
              NetworkAccess::POST(client, url("/deep"), ptree(), "screen[shot]", &shot, 4);
            }),
            "json " + deep);
}

TEST_F(HostileReplies, ReplyBodiesAreBoundedAtEightMebibytes) {
  const uint64_t limit = NetworkAccess::kReplyLimitBytes;
  ASSERT_EQ(limit, 8u << 20);
  const std::string head = "{\"a\":\"";
  const std::string tail = "\"}";
  const auto ofSize = [&](uint64_t size) {
    return Pieces{{head, 1}, {"x", size - head.size() - tail.size()}, {tail, 1}};
  };
  FakeApiServer::Reply exact = generated(200, ofSize(limit));
  server.Enqueue("/big", exact);
  EXPECT_EQ(NetworkAccess::GET(client, url("/big"), ptree()).get<std::string>("a").size(),
            limit - head.size() - tail.size());

  const struct {
    const char* what;
    FakeApiServer::Reply reply;
  } cases[] = {
      {"one byte over", generated(200, ofSize(limit + 1))},
      {"64 MiB with its length", generated(200, ofSize(64u << 20))},
      {"64 MiB in chunks", [&] {
         FakeApiServer::Reply r = generated(200, ofSize(64u << 20));
         r.chunked = true;
         return r;
       }()},
      {"64 MiB error body", generated(500, {{"e", 64u << 20}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.Enqueue("/big", c.reply);
    std::string failure;
    const std::string output = logtest::CaptureStdout([&] { failure = get("/big"); });
    EXPECT_EQ(failure, "NetworkError 23");  // the write callback ended the transfer
    EXPECT_NE(output.find("Reply larger than 8388608 bytes, transfer ended: " + url("/big")),
              std::string::npos)
        << output.substr(0, 2000);
  }
}

TEST_F(HostileReplies, ErrorBodiesAreCutWhereExceptionsQuoteThem) {
  const std::string start = "{\"error\":\"" + std::string(1000, 'e');
  server.Enqueue("/fail", generated(422, {{start, 1}, {"f", 1u << 20}, {"\"}", 1}}));
  server.Enqueue("/fail", generated(403, {{start, 1}, {"f", 1u << 20}, {"\"}", 1}}));
  const uint64_t total = start.size() + (1u << 20) + 2;
  const std::string cut = start.substr(0, Utility::kQuoteLimit) + "... [cut: " +
                          std::to_string(total) + " bytes in all]";
  try {
    NetworkAccess::GET(client, url("/fail"), ptree());
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception::BadRequestError& e) {
    EXPECT_EQ(Exception::GetResultCode(e), 422u);
    EXPECT_EQ(Exception::GetErrorMessage(e), cut);
  }
  try {
    NetworkAccess::GET(client, url("/fail"), ptree());
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception::UnauthorizedError& e) {
    EXPECT_EQ(Exception::GetErrorMessage(e), cut);
  }
}

TEST(CutText, KeepsShortTextsAndMarksCutOnes) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string text;
    size_t limit;
    std::string cut;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... [cut: 5 bytes in all]"},
      {"ab" + euro + "z", 4, "ab... [cut: 6 bytes in all]"},   // not inside the sign
      {"ab" + euro + "z", 5, "ab" + euro + "... [cut: 6 bytes in all]"},
      {std::string(1000, 'x'), Utility::kQuoteLimit,
       std::string(Utility::kQuoteLimit, 'x') + "... [cut: 1000 bytes in all]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utility::CutText(c.text, c.limit), c.cut) << c.text;
  EXPECT_EQ(Utility::CutText(std::string(Utility::kQuoteLimit, 'y')),
            std::string(Utility::kQuoteLimit, 'y'));
}

TEST_F(HostileReplies, TrickleBelowTheLowSpeedFloorEndsTheTransfer) {
  NetworkAccess::SetLowSpeedFloor(10, std::chrono::seconds(2));
  FakeApiServer::Reply trickle = generated(200, {{"[", 1}, {" ", 100000}, {"]", 1}});
  trickle.trickle = std::chrono::milliseconds(300);  // about 3 bytes a second, for 8 hours
  server.Enqueue("/slow", trickle);
  std::string failure;
  const std::string output = logtest::CaptureStdout([&] { failure = get("/slow"); });
  EXPECT_EQ(failure, "NetworkError 28");  // timed out
  EXPECT_NE(output.find("Fewer than 10 bytes a second for 2 seconds, transfer ended: " +
                        url("/slow")),
            std::string::npos)
      << output;
}

TEST_F(HostileReplies, TrickleAboveTheLowSpeedFloorIsWaitedFor) {
  NetworkAccess::SetLowSpeedFloor(10, std::chrono::seconds(1));
  FakeApiServer::Reply trickle = generated(200, {{"[", 1}, {" ", 150}, {"]", 1}});
  trickle.trickle = std::chrono::milliseconds(20);  // about 50 bytes a second, for 3 s
  server.Enqueue("/slow", trickle);
  EXPECT_EQ(get("/slow"), "");
}

// Waits (real time, generously) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread that took itself out of the pool may still be running its last steps; joinAll
// waits for it, so that nothing it uses is released under it.
TEST(ThreadPoolEnds, JoinAllWaitsForAThreadThatLeftThePoolButRunsOn) {
  ThreadPool pool;
  std::atomic<bool> left{false};
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  pool.createThread([&] {
    pool.detachThread(boost::this_thread::get_id());
    left = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return left.load(); }));
  EXPECT_EQ(pool.size(), 0u);
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    pool.joinAll();
    joined = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(joined) << "joinAll returned while the thread still ran";
  release = true;
  joiner.join();
  EXPECT_TRUE(ended);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));  // nothing outlives the test's state
}

// A task that signs the user out marks itself interrupted and then still schedules its
// successor; joining the threads that left meanwhile must not turn that mark into a failure.
TEST(ThreadPoolEnds, AnInterruptedThreadStillRegistersASuccessor) {
  ThreadPool pool;
  std::atomic<bool> go{false};
  std::atomic<bool> registered{false};
  std::atomic<bool> failed{false};
  pool.createThread([&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool.interruptAll();  // marks this thread too
    try {
      pool.createThread([] {});
      registered = true;
    } catch (...) {
      failed = true;
    }
    pool.detachThread(boost::this_thread::get_id());
  });
  std::atomic<bool> left{false};
  pool.createThread([&] {
    pool.detachThread(boost::this_thread::get_id());
    left = true;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Still running when the successor is registered, so that it has to be waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  ASSERT_TRUE(eventually([&] { return left.load(); }));
  go = true;
  ASSERT_TRUE(eventually([&] { return registered || failed; }));
  EXPECT_TRUE(registered);
  EXPECT_FALSE(failed);
  pool.joinAll();
}

}  // namespace
