// The program run against an API server inside the test, so that a test can script the
// server's answers and read every request it received; the installation file asks about idle
// time after a few seconds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ProgramFixture.hpp"
#include "tests/support/FakeApiServer.hpp"

namespace Desktop {

// What the log says as a run starts and as it goes idle; the idle prompt's title.
inline const char* const kThreadStart = "Tracking Thread Start";
inline const char* const kIdleDetected = "Idle detected after ";
inline const char* const kIdlePrompt = "Vantrell Idle Confirmation";

class ProgramPathsTest : public ProgramTest {
 protected:
  static constexpr int kIdleSeconds = 3;

  void SetUp() override;
  void TearDown() override;

  // The activity records the server received so far, in order.
  std::vector<Testing::FakeApiServer::Request> Activities() const;

  // Chooses the first project in the menu and waits until its run has started.
  void StartTracking();
  // Input comes back to a run gone idle: returns the idle prompt that then opens, 0 when none.
  unsigned long InputReturnsToThePrompt();

  // A left click at `x`, `y` of the window's inside, once the window is in its place.
  void ClickIn(unsigned long window, int x, int y);
  // Asks the window manager to close the window, as its title bar's close button does.
  void CloseFromTitleBar(unsigned long window);

  std::unique_ptr<Testing::FakeApiServer> api;
};

}  // namespace Desktop
