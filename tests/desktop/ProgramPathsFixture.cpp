// The in-test API server behind the program, the shortened idle time-out, the way to a run and
// to its idle prompt, and the two window actions of these tests; X11 stays in this file.
#include "ProgramPathsFixture.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <X11/Xlib.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

namespace Desktop {

void ProgramPathsTest::SetUp() {
  ProgramTest::SetUp();
  if (HasFatalFailure()) return;
  // The fixture's installation names the development server; this one names ours instead,
  // with the same credentials, and a short idle time-out.
  boost::property_tree::ptree file;
  boost::property_tree::read_json(installation.string(), file);
  Testing::FakeApiServer::Account account;
  account.password = std::getenv("VANTRELL_DEMO_PASSWORD");
  api = std::make_unique<Testing::FakeApiServer>(file.get<std::string>("client_token"),
                                                 file.get<std::string>("client_secret"), account);
  // Written by hand: the property tree's writer writes numbers as JSON strings, which the
  // client takes for values of the wrong type.
  TestProcess::WriteFile(installation,
                         "{\"client_token\":\"" + file.get<std::string>("client_token") +
                             "\",\"client_secret\":\"" + file.get<std::string>("client_secret") +
                             "\",\"endpoints\":{\"production\":\"" + api->BaseUrl() +
                             "\"},\"website\":\"" + file.get<std::string>("website") +
                             "\",\"upload_spread_s\":0,\"idle_timeout_seconds\":" +
                             std::to_string(kIdleSeconds) + "}\n");
}

void ProgramPathsTest::TearDown() {
  api.reset();
  ProgramTest::TearDown();
}

std::vector<Testing::FakeApiServer::Request> ProgramPathsTest::Activities() const {
  std::vector<Testing::FakeApiServer::Request> activities;
  for (const auto& request : api->Requests())
    if (request.path == "/api/v1/activities") activities.push_back(request);
  return activities;
}

void ProgramPathsTest::StartTracking() {
  const int runs = LogCount(kThreadStart);
  const int popups = LogCount("Display popup");
  RightClickIcon();
  ASSERT_TRUE(WaitForLog("Display popup", popups + 1)) << LogText();
  ASSERT_TRUE(WaitForMenus(1));
  ASSERT_TRUE(PressInMenu("Down"));
  ASSERT_TRUE(PressInMenu("Return"));
  ASSERT_TRUE(WaitForLog(kThreadStart, runs + 1)) << LogText();
}

unsigned long ProgramPathsTest::InputReturnsToThePrompt() {
  Xdotool({"mousemove", "--sync", "600", "300"});
  Xdotool({"key", "shift"});
  unsigned long prompt = 0;
  TestX::WaitUntil([&] { return (prompt = screen->WindowTitled(kIdlePrompt)) != 0; },
                   std::chrono::seconds(60));
  return prompt;
}

void ProgramPathsTest::ClickIn(unsigned long window, int x, int y) {
  const std::optional<Rect> place = SettledPlace(window);
  ASSERT_TRUE(place);
  const Rect r = *place;
  Xdotool({"mousemove", "--sync", std::to_string(r.x + x), std::to_string(r.y + y)});
  Xdotool({"click", "1"});
}

void ProgramPathsTest::CloseFromTitleBar(unsigned long window) {
  ::Display* d = XOpenDisplay(server->Display().c_str());
  if (!d) throw std::runtime_error("cannot open " + server->Display());
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // as a pager does for the user
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XCloseDisplay(d);
}

}  // namespace Desktop
