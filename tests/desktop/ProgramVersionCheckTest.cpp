// The version check's outcomes in the running program: an outdated client shows the status
// window and carries on, signing in; an unsupported one ends with 0 after the window's
// Download or Ok; an unreachable server ends it the same way after the window.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ProgramPathsFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

const char* const kStatusWindow = "Client Status";
const char* const kSignIn = "Sign in to Vantrell";
const char* const kDownloadUrl = "https://www.example.org/download/vantrell";

// The window's two buttons, at their places inside it.
constexpr int kDownloadX = 320 + 35, kOkX = 395 + 35, kButtonY = 105 + 12;

class ProgramVersionCheckTest : public ProgramPathsTest {
 protected:
  void SetUp() override {
    ProgramPathsTest::SetUp();
    // The web pages the program hands to the desktop are written down instead of opened.
    const boost::filesystem::path bin = folder.path / "bin";
    boost::filesystem::create_directories(bin);
    TestProcess::WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> " +
                                                 (folder.path / "opened.txt").string() + "\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    path = std::make_unique<TestProcess::ScopedEnv>(
        "PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
  }
  void TearDown() override {
    path.reset();
    ProgramPathsTest::TearDown();
  }

  void AnswerVersionCheck(const std::string& status) {
    Testing::FakeApiServer::Reply reply;
    reply.body = "{\"status\":\"" + status + "\",\"version\":\"9.9.9\",\"time_delta\":0," +
                 "\"download_url\":\"" + kDownloadUrl + "\"}";
    api->SetReply("/auth/client", reply);
  }

  unsigned long WaitForWindow(const char* title) {
    unsigned long window = 0;
    TestX::WaitUntil([&] { return (window = screen->WindowTitled(title)) != 0; }, 60s);
    return window;
  }

  std::string Opened() const { return TestProcess::ReadFile(folder.path / "opened.txt"); }

  std::unique_ptr<TestProcess::ScopedEnv> path;
};

// The sign-in does not wait for the window: it opens over it, and the window stays until the
// user dismisses it.
TEST_F(ProgramVersionCheckTest, AnOutdatedClientShowsTheStatusWindowAndCarriesOnToTheSignIn) {
  AnswerVersionCheck("outdated");
  auto program = Start();
  const unsigned long window = WaitForWindow(kStatusWindow);
  ASSERT_NE(window, 0u) << LogText();
  EXPECT_EQ(LogCount("Outdated Client Detected, Latest is 9.9.9"), 1) << LogText();
  ASSERT_TRUE(SignIn()) << "no sign-in after the outdated client's window\n" << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  EXPECT_NE(screen->WindowTitled(kStatusWindow), 0u) << "the window went by itself";
  ClickIn(window, kOkX, kButtonY);
  EXPECT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(kStatusWindow) == 0; }, 30s));
  EXPECT_TRUE(program->Running());
  EXPECT_EQ(screen->TrayIconCount(), 1);
  EXPECT_EQ(Opened(), "");
}

// Either button of the window ends the program, Download after handing the page over.
TEST_F(ProgramVersionCheckTest, AnUnsupportedClientEndsWithZeroAfterDownloadOrOk) {
  struct Case {
    const char* name;
    int buttonX;
    std::string opened;
  };
  for (const Case& c : {Case{"Download", kDownloadX, std::string(kDownloadUrl) + "\n"},
                        Case{"Ok", kOkX, ""}}) {
    SCOPED_TRACE(c.name);
    TestProcess::WriteFile(folder.path / "opened.txt", "");
    AnswerVersionCheck("unsupported");
    const int before = LogCount("Unsupported Client Detected, Latest is 9.9.9");
    auto program = Start();
    const unsigned long window = WaitForWindow(kStatusWindow);
    ASSERT_NE(window, 0u) << LogText();
    EXPECT_EQ(LogCount("Unsupported Client Detected, Latest is 9.9.9"), before + 1);
    ClickIn(window, c.buttonX, kButtonY);
    const std::optional<Ending> ended = program->Wait(60s);
    ASSERT_TRUE(ended) << "still running after " << c.name;
    EXPECT_TRUE(ended->exited && ended->code == 0) << "signal " << ended->signal;
    EXPECT_TRUE(TestX::WaitUntil([&] { return Opened() == c.opened; }, 10s)) << Opened();
    EXPECT_FALSE(RunningMarker());
    EXPECT_EQ(screen->WindowTitled(kSignIn), 0u);
  }
}

TEST_F(ProgramVersionCheckTest, AnUnreachableServerShowsTheStatusWindowAndEndsWithZero) {
  api.reset();  // nothing listens at the installation's address any more
  auto program = Start();
  const unsigned long window = WaitForWindow(kStatusWindow);
  ASSERT_NE(window, 0u) << LogText();
  EXPECT_EQ(LogCount("Unknown Client Information, Latest is ?.?.?"), 1) << LogText();
  ClickIn(window, kOkX, kButtonY);
  const std::optional<Ending> ended = program->Wait(60s);
  ASSERT_TRUE(ended) << "still running after the unreachable server's window";
  EXPECT_TRUE(ended->exited && ended->code == 0) << "signal " << ended->signal;
  EXPECT_EQ(screen->WindowTitled(kSignIn), 0u);
  EXPECT_FALSE(RunningMarker());
}

}  // namespace
}  // namespace Desktop
