// The session ends while the version check's Client Status window waits for an answer: the
// program ends as a Quit does, and the next start finds that the last run ended cleanly.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

TEST_F(EndToEndTest, ATerminationSignalWithTheClientStatusWindowOpenEndsTheProgramCleanly) {
  Testing::FakeApiServer::Reply outdated;
  outdated.body = R"({"status":"outdated","version":"9.9.9","time_delta":0,)"
                  R"("download_url":"http://127.0.0.1:9/download"})";
  api->SetReply("/auth/client", outdated);
  auto program = Start();
  ASSERT_TRUE(WaitForLog("Open modal :Client Status")) << LogText();
  ASSERT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled("Client Status") != 0; }, 30s));

  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "the open window held the program";
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal << "\n" << LogText();
  EXPECT_EQ(ended->code, 0);
  const std::string output = TestProcess::ReadFile(folder.path / "output.txt");
  EXPECT_EQ(TestProcess::Count(output, "=== Vantrell crash report ==="), 0) << output;
  EXPECT_FALSE(RunningMarker());

  api->ClearReplies();
  auto next = Start();
  ASSERT_TRUE(WaitForLog("Last shutdown was ", 2)) << LogText();
  EXPECT_EQ(LogCount("Last shutdown was clean"), 2) << LogText();
  next->Signal(SIGTERM);
  ASSERT_TRUE(next->Wait(60s));
}

}  // namespace
}  // namespace Desktop
