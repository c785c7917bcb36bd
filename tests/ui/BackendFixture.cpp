// The back end of the dialog tests, on the fake API server and the real settings file.
#include "tests/ui/BackendFixture.hpp"

#include <cstdlib>
#include <fstream>

#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Configuration.hpp"
#include "backend/Vantrell/Server.hpp"

namespace uitest {

// The same token and secret go into the installation file and into each fake server, so the client
// credentials the back end reads match the ones the server checks.
const char* const kClientToken = "abcdefghijklmnopqrstuv";
const char* const kClientSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";

void WriteInstallation(const boost::filesystem::path& folder, const std::string& base_url,
                       const std::string& website) {
  const boost::filesystem::path file = folder / "installation.json";
  std::ofstream out(file.string(), std::ios::trunc);
  out << "{\n  \"client_token\": \"" << kClientToken << "\",\n  \"client_secret\": \""
      << kClientSecret << "\",\n  \"endpoints\": {\n    \"production\": \"" << base_url
      << "\"\n  },\n  \"website\": \"" << website << "\",\n  \"upload_spread_s\": 0\n}\n";
  // Closing flushes the file before the variable points at it, so a later Startup reads the whole
  // content.
  out.close();
  ::setenv("VANTRELL_INSTALLATION", file.string().c_str(), 1);
}

void BackendTest::SetUp() {
  Desktop::Get();
  // Tests compare Opened() against only the addresses they opened themselves, so the record is
  // emptied first.
  Desktop::Get().ClearOpened();
  observer = std::make_unique<Observer>();
  Testing::FakeApiServer::Account account;
  account.api_token = "usertoken1";
  // The server has to exist before WriteInstallation, since its BaseUrl goes into the file; its
  // account token is the one StartSignedIn stores, so that stored sign-in is accepted.
  server = std::make_unique<Testing::FakeApiServer>(kClientToken, kClientSecret, account);
  WriteInstallation(folder.path, server->BaseUrl(), kWebsite);
  UseSettingsFolder(folder.path);
  platform = std::make_shared<UiPlatform>(folder.path);
}

void BackendTest::TearDown() {
  Vantrell::Backend::Shutdown();
  // Notifications posted during the shutdown still run, before the platform goes.
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  // The Server instance lives across tests, so its endpoint and token are cleared to keep one
  // test's fake server from serving the next.
  Vantrell::Server::Instance().SetEndPoint("");
  Vantrell::Server::Instance().SetAPIToken("");
  ::unsetenv("VANTRELL_INSTALLATION");
}

void BackendTest::StartSignedOut() {
  Vantrell::Backend::Startup(platform);
  // A failed ASSERT_TRUE here returns only from this helper; the calling test goes on running.
  ASSERT_TRUE(PumpUntil([&] {
    return platform->Count(Testing::FakePlatform::Event::NeedsAuthentication) >= 1;
  }));
}

void BackendTest::StartSignedIn() {
  boost::property_tree::ptree config;
  config.put("account.email", "demo@example.org");
  config.put("account.api_token", "usertoken1");
  // The token is stored before Startup so the back end finds it when it starts and signs in
  // without a prompt.
  Vantrell::Configuration::SetLocal(config);
  Vantrell::Backend::Startup(platform);
  ASSERT_TRUE(PumpUntil([&] {
    return Back().LoggedIn() &&
           platform->Count(Testing::FakePlatform::Event::ProjectListUpdated) >= 1;
  }));
}

}  // namespace uitest
