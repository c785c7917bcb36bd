// The API server of the end-to-end tests and the user's steps on the program's desktop.
#include "EndToEndFixture.hpp"

#include <cstdlib>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "backend/Vantrell/Installation.hpp"

namespace Desktop {
namespace fs = boost::filesystem;
using namespace std::chrono_literals;

void EndToEndTest::SetUp() {
  ProgramTest::SetUp();
  if (HasFatalFailure()) return;
  // The same credentials and demo account as the program tests' server, answered from here.
  Vantrell::Installation settings;
  std::string error;
  ASSERT_TRUE(Vantrell::LoadInstallation(installation.string(), settings, error)) << error;
  Testing::FakeApiServer::Account account;
  const char* const password = std::getenv("VANTRELL_DEMO_PASSWORD");
  ASSERT_NE(password, nullptr);
  account.password = password;
  api = std::make_unique<Testing::FakeApiServer>(settings.client_token, settings.client_secret,
                                                 account);
  TestProcess::WriteFile(installation, "{\"client_token\":\"" + settings.client_token +
                                           "\",\"client_secret\":\"" + settings.client_secret +
                                           "\",\"endpoints\":{\"production\":\"" +
                                           api->BaseUrl() +
                                           "\"},\"website\":\"http://127.0.0.1:9\",\"upload_spread_s\":0}\n");
}

void EndToEndTest::TearDown() {
  ProgramTest::TearDown();
  api.reset();
}

bool EndToEndTest::SignedInWithProjects(int runs) {
  // Each start lists the projects once it is signed in; the log keeps every start's lines.
  const std::string listed = "Project: 1 - Vantrell Client";
  if (!WaitForLog("Backend Startup", runs)) return false;
  // Either the sign-in window comes, or a stored sign-in lists the projects by itself.
  bool asked = false;
  if (!TestX::WaitUntil([&] {
        asked = screen->WindowTitled("Sign in to Vantrell") != 0;
        return asked || LogCount(listed) >= runs;
      }, 60s)) {
    ReportDesktop("the sign-in window or the listed projects");
    return false;
  }
  if (asked && !SignIn()) return false;
  return WaitForLog(listed, runs);
}

bool EndToEndTest::OpenMenu() {
  const int shown = LogCount("Display popup");
  RightClickIcon();
  if (WaitForLog("Display popup", shown + 1, 30s) &&
      TestX::WaitUntil([&] { return !screen->Popups().empty(); }, 30s))
    return true;
  ReportDesktop("the menu");
  return false;
}

bool EndToEndTest::Choose(const std::string& label, const std::vector<std::string>& keys) {
  return ChooseInMenu(keys, label);
}

void EndToEndTest::WaitUntilAwayFromSlotEnd(std::chrono::seconds margin) {
  const auto slot = std::chrono::minutes(10);
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto left = slot - (sinceEpoch % slot);
  if (left < margin) std::this_thread::sleep_for(left + std::chrono::seconds(1));
}

void EndToEndTest::Type(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    const auto until = std::chrono::steady_clock::now() + 1s;
    Xdotool({"type", "--delay", "60", "typed "});
    std::this_thread::sleep_until(until);  // one typed second each, however fast xdotool is
  }
}

void EndToEndTest::MovePointer(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    const auto until = std::chrono::steady_clock::now() + 1s;
    // Relative moves go through the XTEST device, as a mouse's do; an absolute "mousemove"
    // is a warp, which no raw event reports and the client does not count second by second.
    const std::string dx = i % 2 ? "-37" : "37";
    const std::string dy = i % 2 ? "-23" : "23";
    for (int step = 0; step < 5; ++step) Xdotool({"mousemove_relative", "--", dx, dy});
    std::this_thread::sleep_until(until);
  }
}

void EndToEndTest::RefuseUploads() {
  Testing::FakeApiServer::Reply dropped;
  dropped.status = 503;
  dropped.body = "{\"error\":\"unavailable\"}";
  dropped.close_mid_reply = true;
  api->SetReply("/activities", dropped);
  api->SetReply("/screens", dropped);
}

void EndToEndTest::AcceptUploads() { api->ClearReplies(); }

std::vector<EndToEndTest::Request> EndToEndTest::Received(const std::string& path, int status,
                                                           size_t from) const {
  const std::vector<Request> all = api->Requests();
  std::vector<Request> found;
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].path == "/api/v1" + path && all[i].status == status) found.push_back(all[i]);
  return found;
}

bool EndToEndTest::WaitForReceived(const std::string& path, int status, size_t count, size_t from,
                                   std::chrono::milliseconds timeout) const {
  return TestX::WaitUntil([&] { return Received(path, status, from).size() >= count; }, timeout);
}

std::vector<fs::path> EndToEndTest::Jpegs() const {
  std::vector<fs::path> found;
  boost::system::error_code ec;
  for (fs::recursive_directory_iterator it(ApplicationFolder(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".jpg" || it->path().extension() == ".jpeg")
      found.push_back(it->path());
  }
  return found;
}

int Count(const Testing::FakeApiServer::Request& record, const std::string& name) {
  const std::string text = record.Field("activity[" + name + "]");
  return text.empty() ? -1 : std::atoi(text.c_str());
}

}  // namespace Desktop
