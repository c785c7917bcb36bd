// The REST client against the fake API server on loopback: paths, credentials and fields of
// every request, the readers of the replies, and which failures are absorbed.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include "backend/Exception.hpp"
#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Clock.hpp"
#include "backend/Vantrell/Server.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace {

using boost::property_tree::ptree;
using coretest::T;
using Request = Testing::FakeApiServer::Request;
using Reply = Testing::FakeApiServer::Reply;
using Fields = std::vector<std::pair<std::string, std::string>>;

Testing::FakeApiServer::Account TestAccount() {
  Testing::FakeApiServer::Account account;
  account.api_token = "usertoken1";
  account.projects = {{5, "A"}, {7, "B"}};
  return account;
}

Reply Json(int status, const std::string& body) {
  Reply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

class ServerClient : public testing::Test {
 protected:
  void SetUp() override {
    NetworkAccess::Initialize();
    server_.SetEndPoint(fake_.BaseUrl());
    server_.SetClientToken(coretest::kClientToken, coretest::kClientSecret);
    server_.SetAPIToken("usertoken1");
    Vantrell::Clock::Set(clock_);
  }
  void TearDown() override {
    Vantrell::Clock::Set(nullptr);
    server_.SetEndPoint("");
    server_.SetClientToken("", "");
    server_.SetAPIToken("");
    NetworkAccess::Deinitialize();
  }
  // A base URL at which nothing listens.
  static std::string DeadEndPoint() {
    Testing::FakeApiServer gone(coretest::kClientToken, coretest::kClientSecret);
    return gone.BaseUrl();
  }

  Testing::FakeApiServer fake_{coretest::kClientToken, coretest::kClientSecret, TestAccount()};
  Vantrell::Server& server_ = Vantrell::Server::Instance();
  std::shared_ptr<Testing::SimulatedClock> clock_ =
      std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:07:30.250"));
};

TEST_F(ServerClient, EveryRequestHasItsPathCredentialsAndFieldsInOrder) {
  server_.Authenticate("demo@example.org", "demo-password");
  EXPECT_TRUE(server_.ValidateToken("othertoken") == false);
  server_.GetUserInfo();
  server_.GetProjects();
  server_.CheckClient("0.6.6-201301240023", "Windows", "x86");
  server_.PutActivity(5, T("2013-01-24 10:00:00"), 0, 12, 13, 600);

  const std::vector<Request> requests = fake_.Requests();
  ASSERT_EQ(6u, requests.size());
  struct Expected {
    const char* method;
    const char* path;
    const char* auth;
    Fields fields;
  };
  const Expected expected[] = {
      {"POST", "/api/v1/auth", "", {{"email", "demo@example.org"}, {"password", "demo-password"}}},
      {"POST", "/api/v1/auth/validate", "othertoken", {}},
      {"GET", "/api/v1/auth/info", "usertoken1", {}},
      {"GET", "/api/v1/projects", "usertoken1", {}},
      {"POST",
       "/api/v1/auth/client",
       "",
       {{"client[version]", "0.6.6-201301240023"},
        {"client[platform]", "Windows"},
        {"client[architecture]", "x86"},
        {"client[time]", "2013-01-24T10:07:30Z"},
        {"client[channels]", "beta"}}},
      {"POST",
       "/api/v1/activities",
       "usertoken1",
       {{"activity[project_id]", "5"},
        {"activity[starts_at]", "2013-01-24T10:00:00Z"},
        {"activity[keyboard]", "0"},
        {"activity[mouse]", "12"},
        {"activity[overall]", "13"},
        {"activity[tracked]", "600"}}},
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(expected[i].method, requests[i].method);
    EXPECT_EQ(expected[i].path, requests[i].path);
    EXPECT_EQ("", requests[i].query);
    EXPECT_TRUE(requests[i].signature_ok);
    EXPECT_EQ(expected[i].auth, requests[i].auth_token);
    EXPECT_EQ(expected[i].fields, requests[i].fields);
  }
  // The validation used its own token and left the stored one alone.
  EXPECT_EQ("usertoken1", server_.APIToken());
}

TEST_F(ServerClient, ScreenUploadStreamsTheFileFirstAndSendsSignedOffsets) {
  std::istringstream jpeg(std::string("\xFF\xD8 fake jpeg \xFF\xD9", 15));
  ImageHandling::ScreenInfo screen;
  screen.display = 1;
  screen.width = 960;
  screen.height = 600;
  screen.x = -1280;
  screen.y = 0;
  server_.PutScreen(7, T("2013-01-24 10:00:00"), T("2013-01-24 10:09:28"), jpeg, 15, screen);

  const Request request = fake_.LastRequest();
  EXPECT_EQ("/api/v1/screens", request.path);
  ASSERT_FALSE(request.part_names.empty());
  EXPECT_EQ("screen[shot]", request.part_names.front());
  ASSERT_TRUE(request.file);
  EXPECT_EQ("upload.jpg", request.file->filename);
  EXPECT_EQ("image/jpeg", request.file->content_type);
  EXPECT_EQ(15u, request.file->size);
  const Fields fields{{"screen[project_id]", "7"},
                      {"screen[time_slot]", "2013-01-24T10:00:00Z"},
                      {"screen[recorded_at]", "2013-01-24T10:09:28Z"},
                      {"screen[screen]", "1"},
                      {"screen[width]", "960"},
                      {"screen[height]", "600"},
                      {"screen[offset_x]", "-1280"},
                      {"screen[offset_y]", "0"}};
  EXPECT_EQ(fields, request.fields);
  EXPECT_EQ(201, request.status);
}

TEST_F(ServerClient, ProjectRepliesKeepDirectChildrenWithIdsFirstOneWins) {
  fake_.Enqueue("/projects", Json(200, R"([{"id": 5, "name": "A"}, {"id": 5, "name": "B"},
      {"id": 0, "name": "C"}, {"name": "D"}, {"id": 7}, {"id": "9a", "name": "E"}])"));
  fake_.Enqueue("/projects", Json(200, R"({"projects": [{"id": 5, "name": "A"}]})"));
  const Vantrell::ProjectMap projects = server_.GetProjects();
  const Vantrell::ProjectMap expected{{5, {5, "A"}}, {7, {7, "(Unknown)"}}};
  EXPECT_EQ(expected, projects);
  EXPECT_TRUE(server_.GetProjects().empty());
}

TEST_F(ServerClient, UserRepliesFillDefaults) {
  fake_.Enqueue("/auth/info", Json(200, R"({"id": "12", "name": "Q"})"));
  fake_.Enqueue("/auth/info", Json(200, "{}"));
  EXPECT_EQ((Vantrell::UserInfo{12, "Q", "(Unknown)"}), server_.GetUserInfo());
  EXPECT_EQ((Vantrell::UserInfo{0, "(Unknown)", "(Unknown)"}), server_.GetUserInfo());
}

TEST(ServerNumbers, OnlyPlainUnsignedDecimalsWithBlanksAroundThem) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  const Case cases[] = {{"17", 17},        {" 17 ", 17},       {"\t17\n", 17},  {"17.0", 0},
                        {"17a", 0},        {"", 0},            {"  ", 0},       {"-5", 0},
                        {"+5", 0},         {"4294967295", 4294967295u},         {"4294967296", 0},
                        {"1 7", 0},        {"0x11", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, Vantrell::Server::ReadNumber(c.text, 0)) << '"' << c.text << '"';
  }
}

TEST_F(ServerClient, AuthenticateStoresTheTokenOrFails) {
  fake_.Enqueue("/auth", Json(200, R"({"api_token": ""})"));
  server_.Authenticate("a", "b");
  EXPECT_FALSE(server_.LoggedIn());

  server_.SetAPIToken("kept");
  fake_.Enqueue("/auth", Json(200, R"({"token": "x"})"));
  try {
    server_.Authenticate("a", "b");
    ADD_FAILURE() << "no error";
  } catch (const Exception::BadRequestError& e) {
    EXPECT_EQ("Uknown Error", Exception::GetErrorMessage(e));
    EXPECT_FALSE(boost::get_error_info<Exception::ResultCode>(e));
  }
  EXPECT_EQ("kept", server_.APIToken());
  EXPECT_THROW(server_.Authenticate("demo@example.org", "wrong"), Exception::UnauthorizedError);
}

TEST_F(ServerClient, ValidateTokenAnswersFalseForRejectionsAndThrowsForTransport) {
  fake_.Enqueue("/auth/validate", Json(200, R"({"success": false})"));
  fake_.Enqueue("/auth/validate", Json(200, "{}"));
  fake_.Enqueue("/auth/validate", Json(200, R"({"success": "true"})"));
  fake_.Enqueue("/auth/validate", Json(401, R"({"error": "Invalid API token"})"));
  fake_.Enqueue("/auth/validate", Json(500, "oops"));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(server_.ValidateToken("t"));
  EXPECT_FALSE(server_.ValidateToken("t"));
  const std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(server_.ValidateToken("t"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(server_.ValidateToken("t"));
  EXPECT_FALSE(server_.ValidateToken("t"));
  const std::string rejected = testing::internal::GetCapturedStderr();

  EXPECT_EQ("", quiet);
  EXPECT_EQ("Validation Failed: {\"error\": \"Invalid API token\"}\nValidation Failed: oops\n",
            rejected);

  server_.SetEndPoint(DeadEndPoint());
  EXPECT_THROW(server_.ValidateToken("t"), Exception::NetworkError);
}

TEST_F(ServerClient, CheckClientFallsBackForServerFailuresOnly) {
  fake_.Enqueue("/auth/client", Json(500, "down"));
  fake_.Enqueue("/auth/client", Json(403, "no"));
  fake_.Enqueue("/auth/client", Json(200, "not json"));
  for (int i = 0; i < 2; ++i) {
    const ptree reply = server_.CheckClient("v", "Windows", "x86");
    EXPECT_EQ("?.?.?", reply.get<std::string>("version"));
    EXPECT_EQ("unknown", reply.get<std::string>("status"));
    EXPECT_EQ(2u, reply.size());
  }
  EXPECT_THROW(server_.CheckClient("v", "Windows", "x86"),
               boost::property_tree::json_parser::json_parser_error);

  server_.SetEndPoint(DeadEndPoint());
  EXPECT_EQ("unknown", server_.CheckClient("v", "Windows", "x86").get<std::string>("status"));
}

TEST_F(ServerClient, OtherRequestsPropagateEveryFailure) {
  fake_.Enqueue("/projects", Json(401, "bad token"));
  fake_.Enqueue("/activities", Json(400, "bad record"));
  fake_.Enqueue("/auth/info", Json(200, "[1,"));
  EXPECT_THROW(server_.GetProjects(), Exception::UnauthorizedError);
  try {
    server_.PutActivity(5, T("2013-01-24 10:00:00"), 1, 1, 1, 1);
    ADD_FAILURE() << "no error";
  } catch (const Exception::BadRequestError& e) {
    EXPECT_EQ(400u, Exception::GetResultCode(e));
    EXPECT_EQ("bad record", Exception::GetErrorMessage(e));
  }
  EXPECT_THROW(server_.GetUserInfo(), boost::property_tree::json_parser::json_parser_error);
}

TEST_F(ServerClient, NothingIsSentWithoutABaseUrl) {
  server_.SetEndPoint("");
  EXPECT_THROW(server_.GetProjects(), Exception::NetworkError);
  EXPECT_THROW(server_.PutActivity(5, T("2013-01-24 10:00:00"), 1, 1, 1, 1),
               Exception::NetworkError);
  EXPECT_EQ("unknown", server_.CheckClient("v", "Windows", "x86").get<std::string>("status"));
  EXPECT_EQ(0u, fake_.RequestCount());
}

}  // namespace
