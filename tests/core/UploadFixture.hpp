// The network thread on a simulated clock against the fake API server, signed in as user 1,
// with helpers that post items and read back what the server received.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "backend/NetworkAccess.hpp"
#include "backend/Vantrell/Server.hpp"
#include "tests/core/TrackingFixture.hpp"
#include "tests/support/FakeApiServer.hpp"

namespace coretest {

using Strings = std::vector<std::string>;
using Reply = Testing::FakeApiServer::Reply;
using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;

inline Testing::FakeApiServer::Account UploadAccount() {
  Testing::FakeApiServer::Account account;
  account.api_token = "usertoken1";
  account.projects = {{42, "Website"}, {43, "Internal"}};
  return account;
}

inline Reply Dropped() {
  Reply reply;
  reply.body = "{\"success\":true}";
  reply.close_mid_reply = true;
  return reply;
}

class Upload : public TrackingTest {
 protected:
  void SetUp() override {
    TrackingTest::SetUp();
    NetworkAccess::Initialize();
    server_.SetEndPoint(fake_.BaseUrl());
    server_.SetClientToken(kClientToken, kClientSecret);
    server_.SetAPIToken("usertoken1");
    Peer::SetAccount(*backend_, 1);
    Peer::SetUploadSpread(*backend_, spread_s_);
    Peer::StartNetworkThread(*backend_);
    ASSERT_TRUE(clock_->Settle());
  }
  void TearDown() override {
    backend_.reset();
    server_.SetEndPoint("");
    server_.SetAPIToken("");
    NetworkAccess::Deinitialize();
    TrackingTest::TearDown();
  }

  void PostActivity(uint32_t project, unsigned short tracked) {
    Activity record;
    record.project_id = project;
    record.start = T("2013-01-24 10:00:00");
    record.reading.tracked = tracked;
    Peer::Post(*backend_, record);
    Peer::Notify(*backend_);
    EXPECT_TRUE(clock_->Settle());
  }
  // A screenshot record; its file holds `content` unless `content` is null.
  void PostScreen(const std::string& name, const char* content = "jpeg bytes") {
    if (content != nullptr) {
      std::ofstream out((folder_.path / name).string(), std::ios::binary);
      out << content;
    }
    Screen screen;
    screen.project_id = 42;
    screen.time_slot = T("2013-01-24 10:00:00");
    screen.recorded_at = T("2013-01-24 10:09:28");
    screen.screen = Screen0();
    screen.filename = name;
    Peer::Post(*backend_, screen);
    Peer::Notify(*backend_);
    EXPECT_TRUE(clock_->Settle());
  }
  bool Exists(const std::string& name) { return boost::filesystem::exists(folder_.path / name); }

  // What was sent, as "activity <tracked>" and "screen <time_slot field>" per request.
  Strings Sent() {
    Strings sent;
    for (const auto& request : fake_.Requests()) {
      if (request.path == "/api/v1/activities") {
        sent.push_back("activity " + request.Field("activity[tracked]"));
      } else if (request.path == "/api/v1/screens") {
        sent.push_back("screen " + std::to_string(request.file ? request.file->size : 0));
      }
    }
    return sent;
  }
  bool Queued(size_t activities, size_t screens) {
    return Peer::ActivityQueue(*backend_).size() == activities &&
           Peer::ScreenQueue(*backend_).size() == screens;
  }

  // Lets the network thread fail and wait until `attempts` requests were made, stepping the
  // clock from one retry to the next; returns the pauses it waited, in order.
  std::vector<time_duration> Pauses(size_t attempts) {
    std::vector<time_duration> pauses;
    while (fake_.RequestCount() < attempts) {
      EXPECT_TRUE(clock_->Settle());
      const auto deadlines = clock_->Deadlines();
      if (deadlines.empty()) break;
      pauses.push_back(deadlines.front() - clock_->Now());
      EXPECT_TRUE(clock_->AdvanceToNextDeadline());
    }
    EXPECT_TRUE(clock_->Settle());
    return pauses;
  }

  uint32_t spread_s_ = 0;  // the installation's "upload_spread_s"; set before SetUp
  Testing::FakeApiServer fake_{kClientToken, kClientSecret, UploadAccount()};
  Vantrell::Server& server_ = Vantrell::Server::Instance();
};

}  // namespace coretest
