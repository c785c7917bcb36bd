// The user's main job as one walk: sign in through the window, choose a project from the tray
// icon's menu, work with keyboard and mouse, stop working, quit; what the server then holds.
// Also a second start during that walk and a tray manager that goes away and comes back.
#include <signal.h>

#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

TEST_F(EndToEndTest, TheMainJobFromSignInToQuitReachesTheServerUnderTheAccount) {
  auto program = Start();
  ASSERT_NE(WaitForIcon(), 0u) << "the icon did not dock";
  ASSERT_TRUE(SignedInWithProjects()) << LogText();
  EXPECT_EQ(Received("/auth", 200).size(), 1u);

  // The slot's screenshot is taken at once when its moment has passed before the run began.
  const size_t beforeTracking = api->RequestCount();
  ASSERT_TRUE(TrackFirstProject()) << LogText();
  ASSERT_TRUE(WaitForLog("Start tracking project: Vantrell Client")) << LogText();
  const auto trackingSince = std::chrono::steady_clock::now();
  Type(4);

  // A second start meanwhile ends at once and leaves the tracking run alone.
  auto second = Start();
  const std::optional<Ending> secondEnded = second->Wait(30s);
  ASSERT_TRUE(secondEnded) << "the second start keeps running";
  EXPECT_TRUE(secondEnded->exited);
  EXPECT_EQ(secondEnded->code, 1);
  EXPECT_TRUE(program->Running());
  EXPECT_EQ(screen->TrayIconCount(), 1);
  EXPECT_EQ(LogCount("Backend Startup"), 1) << LogText();

  MovePointer(4);
  const size_t from = api->RequestCount();
  ASSERT_TRUE(StopWorking()) << LogText();
  const double trackedSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - trackingSince).count();

  // Stopping queues the run's record (and the slot's screenshot, unless it was taken), and
  // both go out.
  ASSERT_TRUE(WaitForReceived("/activities", 201, 1, from)) << LogText();
  const std::vector<Request> records = Received("/activities", 201, from);
  ASSERT_EQ(records.size(), 1u);
  const Request& record = records.front();
  EXPECT_TRUE(record.signature_ok);
  EXPECT_EQ(record.auth_token, api->DemoAccount().api_token);
  EXPECT_EQ(record.Field("activity[project_id]"), "1");
  EXPECT_GE(Count(record, "keyboard"), 3);  // four seconds of typing, one may straddle
  EXPECT_GE(Count(record, "mouse"), 3);
  EXPECT_GE(Count(record, "overall"), std::max(Count(record, "keyboard"), Count(record, "mouse")));
  EXPECT_GE(Count(record, "tracked"), Count(record, "overall"));
  EXPECT_LE(Count(record, "tracked"), trackedSeconds + 3);

  ASSERT_TRUE(WaitForReceived("/screens", 201, 1, beforeTracking)) << LogText();
  const Request shot = Received("/screens", 201, beforeTracking).front();
  ASSERT_TRUE(shot.file);
  EXPECT_EQ(shot.file->content_type, "image/jpeg");
  EXPECT_GT(shot.file->size, 1000u);
  EXPECT_EQ(shot.file->content.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(shot.Field("screen[width]"), std::to_string(ScreenWidth()));
  EXPECT_EQ(shot.Field("screen[height]"), std::to_string(ScreenHeight()));
  EXPECT_TRUE(TestX::WaitUntil([&] { return Jpegs().empty(); }, 30s)) << Jpegs().front();

  ASSERT_TRUE(OpenMenu()) << LogText();
  ASSERT_TRUE(Choose("Quit", {"Up"})) << LogText();
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "still running after Quit";
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(RunningMarker());
  EXPECT_EQ(screen->TrayIconCount(), 0);
  EXPECT_EQ(Received("/activities", 201).size(), 1u) << "a record was sent twice";
}

TEST_F(EndToEndTest, WhenTheTrayManagerRestartsTheIconDocksAgainAndItsMenuWorks) {
  auto program = Start();
  ASSERT_NE(WaitForIcon(), 0u);
  ASSERT_TRUE(SignedInWithProjects()) << LogText();

  trayManager.reset();
  ASSERT_TRUE(TestX::WaitUntil([&] { return screen->TrayIconCount() == 0; }, 30s));
  EXPECT_TRUE(program->Running());
  trayManager = std::make_unique<TestX::ChildProcess>(
      std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                               "request", "--height", "32", "--SetDockType", "false"},
      std::map<std::string, std::string>{{"DISPLAY", server->Display()},
                                         {"HOME", (folder.path / "home").string()}},
      (folder.path / "trayer-again.log").string());
  ASSERT_NE(WaitForIcon(), 0u) << "the icon did not dock again\n" << LogText();
  EXPECT_EQ(screen->TrayIconCount(), 1);

  ASSERT_TRUE(TrackFirstProject()) << LogText();
  EXPECT_TRUE(WaitForLog("Start tracking project: Vantrell Client")) << LogText();
  ASSERT_TRUE(StopWorking()) << LogText();
  EXPECT_TRUE(WaitForReceived("/activities", 201, 1)) << LogText();
  ASSERT_TRUE(OpenMenu());
  ASSERT_TRUE(Choose("Quit", {"Up"}));
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace Desktop
