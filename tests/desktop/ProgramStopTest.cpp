// The session ends (a stop signal, as a desktop logout sends) while a window that the tray
// menu opened, or the idle prompt, is on screen: the program still ends cleanly, and the next
// start says so. Also while the event loop waits for a start-up or sign-in reply that trickles,
// or for a name look-up that never ends.
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramPathsFixture.hpp"
#include "platforms/host/ProcessSignals.hpp"
#include "tests/support/SilentResolver.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

struct OpenWindow {
  const char* name;
  // Keys that choose the row in the open menu; none leaves the menu itself open. Counted from
  // the bottom: Quit, About, Preferences, then the sign-in row.
  std::vector<std::string> keys;
  const char* row;    // what the log says was clicked
  const char* title;  // the window then on screen
  bool idle = false;  // instead: a run goes idle and input comes back, so the idle prompt asks
};

void PrintTo(const OpenWindow& open, std::ostream* out) { *out << open.name; }

const OpenWindow kMenu{"TheMenu", {}, "", ""};
const OpenWindow kAbout{"About", {"Up", "Up"}, "About", "About Vantrell"};
const OpenWindow kSignIn{"SignInFromSignOut", {"Up", "Up", "Up", "Up"}, "Sign out",
                         "Sign in to Vantrell"};
const OpenWindow kIdle{"IdlePrompt", {}, "", kIdlePrompt, true};

class ProgramStopTest : public ProgramPathsTest {
 protected:
  std::string Output() const { return TestProcess::ReadFile(folder.path / "output.txt"); }
  std::string LogTail() const {
    const std::string text = LogText();
    return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }

  // Signs in, opens `open`, sends `signal`: the program ends as a Quit does.
  void StopWith(const OpenWindow& open, int signal) {
    auto program = Start();
    ASSERT_TRUE(SignIn()) << LogText();
    ASSERT_TRUE(WaitForLog("Notify: ")) << LogText();
    if (open.idle) {
      ASSERT_NO_FATAL_FAILURE(StartTracking());
      ASSERT_TRUE(WaitForLog(kIdleDetected)) << LogTail();
      ASSERT_NE(InputReturnsToThePrompt(), 0u) << LogTail();
    } else {
      ASSERT_NO_FATAL_FAILURE(OpenFromTheMenu(open));
    }
    program->Signal(signal);
    const std::optional<Ending> ended = program->Wait(60s);
    ASSERT_TRUE(ended) << "the open window held the program";
    EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal << "\n" << LogTail();
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(TestProcess::Count(Output(), "=== Vantrell crash report ==="), 0) << Output();
    EXPECT_FALSE(RunningMarker());
    EXPECT_EQ(LogCount("Received " + std::string(Host::StopRequests::Name(signal))), 1);

    // The next start finds that the last run ended cleanly. Sign out kept the stored sign-in,
    // so after it the start signs in with the stored token, without asking.
    const int signedIn = LogCount("Notify: Signed in as ");
    const int asked = LogCount("Open modal :Sign in to Vantrell");
    auto next = Start();
    ASSERT_TRUE(WaitForLog("Last shutdown was ", 2)) << LogTail();
    EXPECT_EQ(LogCount("Last shutdown was clean"), 2) << LogTail();
    if (std::string(open.row) == "Sign out") {
      EXPECT_TRUE(WaitForLog("Notify: Signed in as ", signedIn + 1)) << LogTail();
      EXPECT_EQ(LogCount("Open modal :Sign in to Vantrell"), asked) << LogTail();
    }
    next->Signal(SIGTERM);
    ASSERT_TRUE(next->Wait(60s));
  }

  // Opens the menu and, with `open`'s keys, the window of one of its rows.
  void OpenFromTheMenu(const OpenWindow& open) {
    const int shown = LogCount("Display popup");
    RightClickIcon();
    ASSERT_TRUE(WaitForLog("Display popup", shown + 1, 30s)) << LogTail();
    ASSERT_TRUE(TestX::WaitUntil([&] { return !screen->Popups().empty(); }, 30s));
    if (!open.keys.empty()) {
      const int opened = LogCount(std::string("Open modal :") + open.title);
      for (const std::string& key : open.keys) ASSERT_TRUE(PressInMenu(key)) << LogTail();
      ASSERT_TRUE(PressInMenu("Return")) << LogTail();
      ASSERT_TRUE(WaitForLog(std::string("Clicked: ") + open.row)) << LogTail();
      ASSERT_TRUE(WaitForLog(std::string("Open modal :") + open.title, opened + 1)) << LogTail();
      ASSERT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(open.title) != 0; }, 30s))
          << LogTail();
    }
  }
};

class ProgramStopWithAWindowOpen : public ProgramStopTest,
                                   public ::testing::WithParamInterface<OpenWindow> {};

TEST_P(ProgramStopWithAWindowOpen, TheTerminationSignalEndsTheProgramCleanly) {
  StopWith(GetParam(), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(OnScreen, ProgramStopWithAWindowOpen,
                         ::testing::Values(kMenu, kAbout, kSignIn, kIdle),
                         [](const ::testing::TestParamInfo<OpenWindow>& info) {
                           return std::string(info.param.name);
                         });

class ProgramStopSignals : public ProgramStopTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProgramStopSignals, TheOtherStopSignalsWithAboutOpenEndTheProgramCleanlyToo) {
  StopWith(kAbout, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramStopSignals, ::testing::Values(SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(Host::StopRequests::Name(info.param));
                         });

// The request the event loop waits for when the signal comes, its reply trickling in a byte a
// second for far longer than the test runs.
struct SlowRequest {
  const char* name;
  const char* path;
  bool stored_sign_in;  // a run before signs in, so that this start validates the stored token
  bool sign_in_window;  // the user sends the sign-in window
};

void PrintTo(const SlowRequest& slow, std::ostream* out) { *out << slow.name; }

class ProgramStopWhileAReplyTrickles : public ProgramStopTest,
                                       public ::testing::WithParamInterface<SlowRequest> {
 protected:
  size_t RequestsTo(const std::string& path) const {
    size_t count = 0;
    for (const auto& request : api->Requests()) count += request.path == "/api/v1" + path;
    return count;
  }
};

TEST_P(ProgramStopWhileAReplyTrickles, TheTerminationSignalEndsTheProgramWithinSeconds) {
  const SlowRequest& slow = GetParam();
  if (slow.stored_sign_in) {
    auto first = Start();
    ASSERT_TRUE(SignIn()) << LogTail();
    ASSERT_TRUE(WaitForLog("Notify: ")) << LogTail();
    first->Signal(SIGTERM);
    ASSERT_TRUE(first->Wait(60s));
  }
  Testing::FakeApiServer::Reply trickle;
  trickle.generated = {{"{", 1}, {" ", 1000}, {"}", 1}};
  trickle.trickle = 1s;
  api->SetReply(slow.path, trickle);
  const size_t before = RequestsTo(slow.path);

  auto program = Start();
  if (slow.sign_in_window) {
    ASSERT_TRUE(SubmitSignIn()) << LogTail();
  }
  ASSERT_TRUE(TestX::WaitUntil([&] { return RequestsTo(slow.path) > before; }, 60s)) << LogTail();
  const auto signalled = std::chrono::steady_clock::now();
  program->Signal(SIGTERM);
  const std::optional<Ending> ended = program->Wait(60s);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  RecordProperty("seconds_from_signal_to_end", std::to_string(took));
  ASSERT_TRUE(ended) << "the trickling reply held the program\n" << LogTail();
  // Without the abort the reply's 30-s deadline or the HTTP layer's low-speed floor (120 s)
  // would end it.
  EXPECT_LT(took, 20.0) << LogTail();
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal << "\n" << LogTail();
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(TestProcess::Count(Output(), "=== Vantrell crash report ==="), 0) << Output();
  EXPECT_FALSE(RunningMarker());
  EXPECT_EQ(LogCount("Transfer ended, the client is stopping: " + api->BaseUrl() + slow.path), 1)
      << LogTail();
  EXPECT_EQ(LogCount("Received SIGTERM"), slow.stored_sign_in ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    StartUpAndSignIn, ProgramStopWhileAReplyTrickles,
    ::testing::Values(SlowRequest{"VersionCheck", "/auth/client", false, false},
                      SlowRequest{"StoredSignIn", "/auth/validate", true, false},
                      SlowRequest{"SignInWindow", "/auth", false, true}),
    [](const ::testing::TestParamInfo<SlowRequest>& info) { return std::string(info.param.name); });

// The client runs in a network namespace whose nameserver answers nothing, so that the version
// check at start waits in its name look-up, which the system's resolver alone would hold for a
// minute; the event loop, and with it the icon's menu, waits with it.
struct LookUpEnd {
  const char* name;
  bool signalled;        // a SIGTERM once the look-up has begun
  double within;         // seconds from the first query to the end of the wait
  const char* log_line;  // what the client says of the request, before its URL
  // The program stopped from the first query until past the deadline, as a busy machine may
  // hold it: once it runs again, libcurl's connect limit has run out as well.
  bool held = false;
};

void PrintTo(const LookUpEnd& end, std::ostream* out) { *out << end.name; }

class ProgramInALookUpThatNeverEnds : public ProgramStopTest,
                                      public ::testing::WithParamInterface<LookUpEnd> {
 protected:
  void SetUp() override {
    ProgramStopTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string why = resolver.Make();
    if (!why.empty()) GTEST_SKIP() << "no network namespace with a silent nameserver: " << why;
    // Only the production address changes; the rest of the file keeps its JSON types.
    std::string text = TestProcess::ReadFile(installation);
    const std::string key = "\"production\":\"";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t from = at + key.size();
    text.replace(from, text.find('"', from) - from, kEndpoint);
    TestProcess::WriteFile(installation, text);
    launcher = resolver.Inside();
  }

  // A name that no hosts file holds, so that its look-up goes to the nameserver.
  static constexpr const char* kEndpoint = "http://api.vantrell.test/api/v1";
  Testing::SilentResolver resolver;
};

TEST_P(ProgramInALookUpThatNeverEnds, TheStopOrTheDeadlineEndsTheVersionCheck) {
  const LookUpEnd& end = GetParam();
  auto program = Start();
  ASSERT_TRUE(resolver.WaitForQuery(60s)) << "the look-up never reached the nameserver\n"
                                          << LogTail();
  const auto asked = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  };
  if (end.signalled) {
    program->Signal(SIGTERM);
    const std::optional<Ending> ended = program->Wait(90s);
    const double took = since();
    RecordProperty("seconds_from_signal_to_end", std::to_string(took));
    ASSERT_TRUE(ended) << "the look-up held the program\n" << LogTail();
    EXPECT_LT(took, end.within) << LogTail();
    EXPECT_TRUE(ended->exited) << "ended by signal " << ended->signal << "\n" << LogTail();
    EXPECT_EQ(ended->code, 0);
    EXPECT_FALSE(RunningMarker());
  } else {
    if (end.held) {
      program->Signal(SIGSTOP);
      std::this_thread::sleep_until(asked + 32s);
      program->Signal(SIGCONT);
    }
    // As when the server cannot be reached: the status window, once the deadline has passed.
    ASSERT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled("Client Status") != 0; }, 90s))
        << LogTail();
    const double took = since();
    RecordProperty("seconds_from_query_to_window", std::to_string(took));
    EXPECT_LT(took, end.within) << LogTail();
    EXPECT_GT(took, 25.0) << "before the deadline\n" << LogTail();
    // The event loop runs again: it answers a stop signal at once.
    program->Signal(SIGTERM);
    const std::optional<Ending> ended = program->Wait(10s);
    ASSERT_TRUE(ended) << "the event loop is still held\n" << LogTail();
    EXPECT_TRUE(ended->exited && ended->code == 0) << "signal " << ended->signal;
  }
  EXPECT_EQ(LogCount(end.log_line + std::string(kEndpoint) + "/auth/client"), 1) << LogTail();
}

INSTANTIATE_TEST_SUITE_P(
    VersionCheck, ProgramInALookUpThatNeverEnds,
    ::testing::Values(
        // Within seconds, the program's shutdown included, on a busy machine too.
        LookUpEnd{"StopSignal", true, 5.0, "Transfer ended, the client is stopping: "},
        // 30 s from the request's start, which comes a moment before its first query.
        LookUpEnd{"Deadline", false, 35.0,
                  "No complete reply within 30 seconds, transfer ended: "},
        LookUpEnd{"DeadlinePassedWhileHeld", false, 40.0,
                  "No complete reply within 30 seconds, transfer ended: ", true}),
    [](const ::testing::TestParamInfo<LookUpEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Desktop
