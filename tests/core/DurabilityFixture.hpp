// A back end started as a process would start it, on a simulated clock, a private
// application folder and the fake API server of account "a", with helpers that post items
// and read back what a server received.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/Vantrell/Server.hpp"
#include "backend/Vantrell/Spool.hpp"
#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace durabilitytest {

namespace fs = boost::filesystem;
using coretest::T;
using Peer = Vantrell::BackendTestPeer;
using Kind = Testing::FakePlatform::Event::Kind;
using Reply = Testing::FakeApiServer::Reply;
using Strings = std::vector<std::string>;

inline Reply Dropped() {
  Reply reply;
  reply.body = "{\"success\":true}";
  reply.close_mid_reply = true;
  return reply;
}

inline Testing::FakeApiServer::Account MakeAccount(uint32_t id, const std::string& who) {
  Testing::FakeApiServer::Account account;
  account.email = who + "@example.org";
  account.password = who + "-password";
  account.api_token = "token-" + who;
  account.user_id = id;
  account.name = who;
  account.projects = {{42, "Website"}, {43, "Internal"}};
  return account;
}

// What a server received: "activity <tracked>" and "screen <file content>" per upload.
inline Strings Sent(const Testing::FakeApiServer& server) {
  Strings sent;
  for (const auto& request : server.Requests()) {
    if (request.path == "/api/v1/activities") {
      sent.push_back("activity " + request.Field("activity[tracked]"));
    } else if (request.path == "/api/v1/screens") {
      sent.push_back("screen " + (request.file ? request.file->content : std::string("?")));
    }
  }
  return sent;
}

class Durability : public testing::Test {
 protected:
  void SetUp() override {
    coretest::WriteInstallation(folder_.path, a_.BaseUrl());
    StoredToken("token-a");
    Vantrell::Clock::Set(clock_);
  }
  void TearDown() override {
    Vantrell::Backend::Shutdown();
    Vantrell::Clock::Set(nullptr);
    Vantrell::Server::Instance().SetEndPoint("");
    Vantrell::Server::Instance().SetAPIToken("");
    ::unsetenv("VANTRELL_INSTALLATION");
  }
  void StoredToken(const std::string& token) {
    boost::property_tree::ptree local;
    local.put("account.api_token", token);
    coretest::SetLocalSettings(local);
  }
  // Starts a back end (a fresh platform on the same folder, as a new process would) and
  // waits until the user details and projects of the stored token's account have arrived.
  void Start() {
    platform_ = std::make_shared<Testing::FakePlatform>(storage_);
    Vantrell::Backend::Startup(platform_);
    ASSERT_TRUE(SignedIn(1));
  }
  bool SignedIn(size_t times) {
    return platform_->RunUntil([&] {
      return platform_->Count(Kind::UserInfoUpdated) >= times &&
             platform_->Count(Kind::ProjectListUpdated) >= times && clock_->Running() == 0;
    });
  }
  Vantrell::Backend& Back() { return Vantrell::Backend::Instance(); }

  void PostActivity(unsigned short tracked) {
    Vantrell::Backend::ActivityData record;
    record.project_id = 42;
    record.start = T("2013-01-24 10:00:00");
    record.reading.tracked = tracked;
    Peer::Post(Back(), record);
    Peer::Notify(Back());
    ASSERT_TRUE(clock_->Settle());
  }
  // A screenshot whose file, named for second `second` past 10:00, holds `content`.
  std::string PostScreen(int second, const std::string& content) {
    const std::string name = ScreenName(second);
    {
      std::ofstream out((storage_ / name).string(), std::ios::binary);
      out << content;
    }
    Vantrell::Backend::ScreenData screen;
    screen.project_id = 42;
    screen.time_slot = T("2013-01-24 10:00:00");
    screen.recorded_at = T("2013-01-24 10:00:00") + boost::posix_time::seconds(second);
    screen.screen.width = 16;
    screen.screen.height = 8;
    screen.filename = name;
    Peer::Post(Back(), screen);
    Peer::Notify(Back());
    EXPECT_TRUE(clock_->Settle());
    return name;
  }
  static std::string ScreenName(int second) {
    char name[64];
    std::snprintf(name, sizeof name, "2013-01-24T1000%02d-0x0.jpg", second);
    return name;
  }
  bool Exists(const std::string& name) { return fs::exists(storage_ / name); }
  size_t Jpegs() {
    size_t count = 0;
    for (fs::directory_iterator it(storage_), end; it != end; ++it) {
      count += it->path().extension() == ".jpg";
    }
    return count;
  }
  bool Delivered(const Testing::FakeApiServer& server, size_t uploads) {
    return platform_->RunUntil([&] {
      return clock_->Settle() && Sent(server).size() >= uploads;
    });
  }
  void Offline(Testing::FakeApiServer& server) {
    server.SetReply("/activities", Dropped());
    server.SetReply("/screens", Dropped());
  }

  coretest::TempFolder folder_;
  fs::path storage_ = folder_.path / "app";
  Testing::FakeApiServer a_{coretest::kClientToken, coretest::kClientSecret, MakeAccount(1, "a")};
  std::shared_ptr<Testing::SimulatedClock> clock_ =
      std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:07:30"));
  std::shared_ptr<Testing::FakePlatform> platform_;
};

}  // namespace durabilitytest
