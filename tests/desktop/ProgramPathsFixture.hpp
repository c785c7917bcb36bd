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

class ProgramPathsTest : public ProgramTest {
 protected:
  static constexpr int kIdleSeconds = 3;

  void SetUp() override;
  void TearDown() override;

  // The activity records the server received so far, in order.
  std::vector<Testing::FakeApiServer::Request> Activities() const;

  // A left click at `x`, `y` of the window's inside.
  void ClickIn(unsigned long window, int x, int y);
  // Asks the window manager to close the window, as its title bar's close button does.
  void CloseFromTitleBar(unsigned long window);

  std::unique_ptr<Testing::FakeApiServer> api;
};

}  // namespace Desktop
