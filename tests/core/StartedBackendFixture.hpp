// A back end started as the entry point starts it, against the fake API server (user 12 with
// two projects, signed in by "usertoken1" once a test stores it), on the simulated clock and
// the fake platform; shut down and the server client reset after each test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Clock.hpp"
#include "backend/Vantrell/Server.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace coretest {

class StartedBackend : public testing::Test {
 protected:
  void SetUp() override {
    Testing::FakeApiServer::Account account;
    account.api_token = "usertoken1";
    account.user_id = 12;
    account.projects = {{42, "Website"}, {43, "Internal"}};
    fake_ = std::make_unique<Testing::FakeApiServer>(kClientToken, kClientSecret, account);
    WriteInstallation(folder_.path, fake_->BaseUrl());
    SetLocalSettings(boost::property_tree::ptree());
    Vantrell::Clock::Set(clock_);
    ImageHandling::ScreenInfo screen;
    screen.width = 16;
    screen.height = 8;
    platform_->SetScreens({screen});
  }
  void TearDown() override {
    Vantrell::Backend::Shutdown();
    Vantrell::Clock::Set(nullptr);
    Vantrell::Server::Instance().SetEndPoint("");
    Vantrell::Server::Instance().SetAPIToken("");
    ::unsetenv("VANTRELL_INSTALLATION");
  }
  // The API token that the settings file holds at the next start.
  void StoredToken(const std::string& token) {
    boost::property_tree::ptree local;
    local.put("account.api_token", token);
    SetLocalSettings(local);
  }
  Vantrell::Backend& Back() { return Vantrell::Backend::Instance(); }
  // Waits until the sign-in tasks have run and announced the user and the projects.
  bool SignedInAndRefreshed() {
    using Kind = Testing::FakePlatform::Event::Kind;
    return platform_->RunUntil([&] {
      return platform_->Count(Kind::UserInfoUpdated) == 1 &&
             platform_->Count(Kind::ProjectListUpdated) == 1 && clock_->Running() == 0;
    });
  }

  TempFolder folder_;
  std::unique_ptr<Testing::FakeApiServer> fake_;
  std::shared_ptr<Testing::SimulatedClock> clock_ =
      std::make_shared<Testing::SimulatedClock>(T("2013-01-24 10:07:30"));
  std::shared_ptr<Testing::FakePlatform> platform_ =
      std::make_shared<Testing::FakePlatform>(folder_.path);
};

}  // namespace coretest
