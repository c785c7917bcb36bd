// Renders the README's pictures of the running program on the tests' desktop (Xvfb, openbox,
// trayer, dunst) and saves them as PNGs in $VANTRELL_SCREENSHOT_DIR: its own tray menu, its
// sign-in and About windows, the idle question after real idle time on the installation's
// short idle time-out, and the windows its version check and its installation file open, with
// the texts the program itself shows. Every render gives the same pictures. Not a test:
// scripts/screenshots.sh runs it. A new picture is one more TEST here.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ProgramPathsFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

std::string PictureFile(const std::string& name) {
  const char* dir = std::getenv("VANTRELL_SCREENSHOT_DIR");
  return std::string(dir && *dir ? dir : ".") + "/" + name + ".png";
}

class Picture : public ProgramPathsTest {
 protected:
  void SetUp() override {
    ProgramPathsTest::SetUp();
    if (HasFatalFailure()) return;
    // A key held down past the repeat delay types twice, and a busy machine can hold xdotool
    // that long between a key's press and its release: the typed texts in the pictures come
    // out the same in every render only without repeat.
    ASSERT_EQ(server->Run({"xset", "r", "off"}), 0);
  }

  // Saves the part `r` of the screen as the picture `name`.
  void Save(const Rect& r, const std::string& name) {
    const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                             std::to_string(r.x) + "+" + std::to_string(r.y);
    EXPECT_EQ(server->Run({"import", "-window", "root", "-crop", crop, "+repage",
                           PictureFile(name)}),
              0)
        << name;
  }

  // The open menu as the user sees it: drawn, with no row highlighted yet.
  void SaveMenu(const std::string& name) {
    ASSERT_TRUE(WaitForMenus(1));
    const MenuView menus = Menus();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus.front().second.highlighted, -1) << "a row is highlighted";
    Save(screen->OnScreen(menus.front().first), name);
  }

  // The window titled `title` with its frame, once it is drawn in its place and shows a pixel
  // that `shows` accepts (by default its black text).
  void SaveWindow(const std::string& title, const std::string& name,
                  bool (*shows)(uint32_t) = [](uint32_t p) { return (p & 0xffffff) < 0x404040; }) {
    unsigned long window = 0;
    ASSERT_TRUE(TestX::WaitUntil([&] { return (window = screen->WindowTitled(title)) != 0; }, 60s))
        << LogText();
    ASSERT_TRUE(SettledPlace(window));
    // Drawn: two readings of its pixels agree and show what is awaited.
    std::vector<uint32_t> before, now;
    ASSERT_TRUE(TestX::WaitUntil([&] {
      before = now;
      now = screen->Pixels(window);
      return !now.empty() && now == before && std::any_of(now.begin(), now.end(), shows);
    }, 30s));
    Save(screen->OnScreen(screen->TopLevel(window)), name);
  }

  void AnswerVersionCheck(const std::string& status) {
    Testing::FakeApiServer::Reply reply;
    reply.body = "{\"status\":\"" + status + "\",\"version\":\"9.9.9\",\"time_delta\":0," +
                 "\"download_url\":\"https://vantrell.example/download/linux\"}";
    api->SetReply("/auth/client", reply);
  }

  void Stop(Program& program) {
    program.Signal(SIGTERM);
    EXPECT_TRUE(program.Wait(60s));
  }
};

TEST_F(Picture, MenuSignedInAndWhileTracking) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  ASSERT_NE(OpenMenu(), 0u);
  SaveMenu("menu-signed-in");
  ASSERT_TRUE(ChooseInMenu({"Down"}, "Vantrell Client")) << LogText();
  ASSERT_TRUE(WaitForLog(kThreadStart)) << LogText();
  ASSERT_NE(OpenMenu(), 0u);
  SaveMenu("menu-tracking");
  ASSERT_TRUE(PressInMenu("Escape"));
  Stop(*program);
}

// The fields and the button where the sign-in window lays them out.
constexpr int kFieldX = 95 + 100, kEmailY = 15 + 12, kPasswordY = 45 + 12;
constexpr int kSignInX = 290 + 30, kSignInY = 85 + 12;

TEST_F(Picture, SignInEmptyAndAfterAWrongPassword) {
  auto program = Start();
  SaveWindow("Sign in to Vantrell", "sign-in");
  const unsigned long window = screen->WindowTitled("Sign in to Vantrell");
  ClickIn(window, kFieldX, kEmailY);
  Xdotool({"type", "--delay", "20", "demo@example.org"});
  ClickIn(window, kFieldX, kPasswordY);
  Xdotool({"type", "--delay", "20", "not-the-password"});
  ClickIn(window, kSignInX, kSignInY);
  // What the fields held, as the sign-in sent it.
  std::optional<Testing::FakeApiServer::Request> sent;
  ASSERT_TRUE(TestX::WaitUntil([&] {
    for (const auto& request : api->Requests())
      if (request.path == "/api/v1/auth") sent = request;
    return sent.has_value();
  }, 60s)) << LogText();
  ASSERT_EQ(sent->Field("email"), "demo@example.org");
  ASSERT_EQ(sent->Field("password"), "not-the-password");
  // The server's refusal, in red under the fields.
  SaveWindow("Sign in to Vantrell", "sign-in-error", [](uint32_t p) {
    return ((p >> 16) & 0xff) > 0xc0 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40;
  });
  Stop(*program);
}

// Signed out from the menu, the program asks again with the stored e-mail filled in.
TEST_F(Picture, SignInPrefilled) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  ASSERT_NE(OpenMenu(), 0u);
  ASSERT_TRUE(ChooseInMenu({"Up", "Up", "Up", "Up"}, "Sign out")) << LogText();
  unsigned long window = 0;
  ASSERT_TRUE(TestX::WaitUntil(
      [&] { return (window = screen->WindowTitled("Sign in to Vantrell")) != 0; }, 60s));
  ClickIn(window, kFieldX, kPasswordY);
  Xdotool({"type", "--delay", "20", "secret"});
  SaveWindow("Sign in to Vantrell", "sign-in-prefilled");
  Stop(*program);
}

TEST_F(Picture, About) {
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  ASSERT_NE(OpenMenu(), 0u);
  ASSERT_TRUE(ChooseInMenu({"Up", "Up"}, "About")) << LogText();
  SaveWindow("About Vantrell", "about");
  Stop(*program);
}

TEST_F(Picture, ClientStatusOutdatedWithDownload) {
  AnswerVersionCheck("outdated");
  auto program = Start();
  // The sign-in opens over the window without waiting for it; the user closes it to read on.
  unsigned long signIn = 0;
  ASSERT_TRUE(TestX::WaitUntil([&] {
    return (signIn = screen->WindowTitled("Sign in to Vantrell")) != 0 && screen->Managed(signIn) &&
           screen->ActiveWindow() == signIn;
  }, 60s)) << LogText();
  Xdotool({"key", "Escape"});
  ASSERT_TRUE(
      TestX::WaitUntil([&] { return screen->WindowTitled("Sign in to Vantrell") == 0; }, 30s));
  SaveWindow("Client Status", "client-status-download");
  Stop(*program);
}

TEST_F(Picture, ClientStatusCheckFailed) {
  api.reset();  // nothing listens at the installation's address any more
  auto program = Start();
  SaveWindow("Client Status", "client-status");
  Stop(*program);
}

// The idle question's Continue Timing button, from its layout: at the bottom right.
constexpr int kContinueX = 465 - 20 - 25, kContinueY = 185 - 20 - 12;
constexpr int kIdleAttempts = 8;

TEST_F(Picture, IdlePrompt) {
  // The idle time the picture shows, the shortest a question can ask about: the run goes idle
  // in the first second past the installation's time-out, and input that comes back at once is
  // read in the second after. Input that a busy machine delivers later gives a longer idle
  // time; that question is answered and the next run goes idle again, so that every render
  // asks the same.
  const int kPictureIdleSeconds = kIdleSeconds + 2;
  auto program = Start();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: Signed in as")) << LogText();
  int idles = LogCount(kIdleDetected);
  ASSERT_NO_FATAL_FAILURE(StartTracking());
  std::string asked_for;  // the idle times asked about so far
  for (int attempt = 1;; ++attempt) {
    ASSERT_TRUE(WaitForLog(kIdleDetected, idles + 1)) << LogText();
    idles = LogCount(kIdleDetected);
    const int asked = LogCount("Idle for ");
    // Input comes back with the pointer away from where the question opens, in the middle.
    Xdotool({"mousemove", "--sync", "1", "1"});
    Xdotool({"key", "shift"});
    unsigned long prompt = 0;
    ASSERT_TRUE(TestX::WaitUntil([&] { return (prompt = screen->WindowTitled(kIdlePrompt)) != 0; },
                                 60s)) << LogText();
    ASSERT_TRUE(WaitForLog("Idle for ", asked + 1)) << LogText();
    const std::string log = LogText();
    const int seconds = std::atoi(log.c_str() + log.rfind("Idle for ") + 9);
    asked_for += " " + std::to_string(seconds);
    if (seconds == kPictureIdleSeconds) {
      SaveWindow(kIdlePrompt, "idle-prompt");
      break;
    }
    ASSERT_LT(attempt, kIdleAttempts) << "no question of " << kPictureIdleSeconds
                                      << " s of idle time in " << attempt << " runs:" << asked_for;
    // Continue Timing, the idle time removed: a new run, which goes idle in its turn.
    const int runs = LogCount(kThreadStart);
    ClickIn(prompt, kContinueX, kContinueY);
    ASSERT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled(kIdlePrompt) == 0; }, 30s));
    ASSERT_TRUE(WaitForLog(kThreadStart, runs + 1)) << LogText();
  }
  Stop(*program);
}

// The unusable installation file's place in the picture: a fixed folder, so that every render
// shows the same path, one a reader takes in at a glance. A lock beside it keeps renders that
// run at the same time from sharing it.
const char* const kExampleFolder = "/tmp/vantrell-example";
const char* const kExampleLock = "/tmp/vantrell-example.lock";

class ExampleFolder {
 public:
  ExampleFolder() : m_lock(open(kExampleLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (m_lock < 0 || flock(m_lock, LOCK_EX) != 0) throw std::runtime_error(kExampleLock);
    boost::filesystem::remove_all(kExampleFolder);
    boost::filesystem::create_directory(kExampleFolder);
  }
  ~ExampleFolder() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(kExampleFolder, ignored);
    close(m_lock);
  }
  ExampleFolder(const ExampleFolder&) = delete;
  ExampleFolder& operator=(const ExampleFolder&) = delete;

 private:
  int m_lock;
};

TEST_F(Picture, InstallationFileUnusable) {
  const ExampleFolder example;
  // A folder where the file should be.
  installation = boost::filesystem::path(kExampleFolder) / "installation.json";
  boost::filesystem::create_directory(installation);
  auto program = Start();
  SaveWindow("Client Status", "installation-unusable");
  Stop(*program);
}

}  // namespace
}  // namespace Desktop
