// The program's desktop (ProgramTest) with the API server inside the test, so that a test can
// make it refuse uploads and read what it received, and the user's steps of the main job:
// signing in, the tray icon's menu, tracking with typed keys and pointer moves.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ProgramFixture.hpp"
#include "tests/support/FakeApiServer.hpp"

namespace Desktop {

class EndToEndTest : public ProgramTest {
 protected:
  using Request = Testing::FakeApiServer::Request;

  void SetUp() override;
  void TearDown() override;

  // Signs in when the program asks for it (a stored sign-in needs nothing) and waits until the
  // menu holds the account's projects, `runs` counting the program's starts in this test.
  bool SignedInWithProjects(int runs = 1);
  // Right-clicks the docked icon and waits until the menu is shown.
  bool OpenMenu();
  // Walks the shown menu with `keys`, then Return, and waits until `label`'s command ran.
  bool Choose(const std::string& label, const std::vector<std::string>& keys);
  // The menu's first project, chosen while nothing is tracked, at least a minute and a half
  // before the end of the 10-minute slot, so that a short run makes one record in one slot.
  bool TrackFirstProject() {
    WaitUntilAwayFromSlotEnd(std::chrono::seconds(90));
    return OpenMenu() && Choose("Vantrell Client", {"Down"});
  }
  static void WaitUntilAwayFromSlotEnd(std::chrono::seconds margin);
  bool StopWorking() { return OpenMenu() && Choose("Stop working", {"Down"}); }
  // Keys typed, then the pointer moved, for about `seconds` each.
  void Type(int seconds);
  void MovePointer(int seconds);

  // Answers every upload with a dropped connection (a transport failure for the client: the
  // item stays queued) until AcceptUploads.
  void RefuseUploads();
  void AcceptUploads();
  // Requests to `path` (below /api/v1) answered with `status`, from request number `from` on.
  std::vector<Request> Received(const std::string& path, int status, size_t from = 0) const;
  bool WaitForReceived(const std::string& path, int status, size_t count, size_t from = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;
  // JPEG files anywhere in the application folder.
  std::vector<boost::filesystem::path> Jpegs() const;
  boost::filesystem::path ApplicationFolder() const { return configHome / "Vantrell"; }

  std::unique_ptr<Testing::FakeApiServer> api;
};

// A count of an activity record as the server received it.
int Count(const Testing::FakeApiServer::Request& record, const std::string& name);

}  // namespace Desktop
