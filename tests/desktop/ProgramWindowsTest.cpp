// What the desktop sees of the program: every window it shows carries the program's class
// ("vantrell", "Vantrell", as its desktop entry's StartupWMClass says), so task bars and docks
// tie the windows to the program, and no window shows that the user did not ask for.
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

class ProgramWindowsTest : public ProgramTest {
 protected:
  // The program's mapped windows, as xdotool finds them by the process id they carry.
  std::vector<std::string> ShownWindows(const Program& program) {
    std::string out;
    Xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(program.Pid()), ""}, &out);
    std::istringstream lines(out);
    std::vector<std::string> windows;
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) windows.push_back(id);
    return windows;
  }

  std::string Describe(const std::string& window) {
    std::string info, props;
    server->Run({"xwininfo", "-id", window}, &info);
    server->Run({"xprop", "-id", window, "WM_CLASS", "WM_NAME"}, &props);
    return info + props;
  }

  std::string ClassOf(const std::string& window) {
    std::string out;
    server->Run({"xprop", "-id", window, "WM_CLASS"}, &out);
    return out;
  }
};

TEST_F(ProgramWindowsTest, ItsWindowsCarryItsClassAndNoneShowsUnasked) {
  auto program = Start();
  ASSERT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled("Sign in to Vantrell") != 0; }, 60s));
  for (const std::string& window : ShownWindows(*program)) {
    SCOPED_TRACE(Describe(window));
    EXPECT_EQ(TestProcess::Count(ClassOf(window), "\"vantrell\", \"Vantrell\""), 1);
  }
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: ")) << LogText();

  // Signed in and tracking, with nothing open: the icon in the tray is all there is to see.
  RightClickIcon();
  ASSERT_TRUE(WaitForLog("Display popup")) << LogText();
  ASSERT_TRUE(ChooseInMenu({"Down"}, "Vantrell Client")) << LogText();
  ASSERT_TRUE(WaitForLog("Tracking: 1")) << LogText();
  for (const std::string& window : ShownWindows(*program)) ADD_FAILURE() << "shown unasked:\n" << Describe(window);

  // A dialog the user opened carries the program's class.
  RightClickIcon();
  ASSERT_TRUE(WaitForLog("Display popup", 2)) << LogText();
  ASSERT_TRUE(ChooseInMenu({"Up", "Up"}, "About")) << LogText();
  ASSERT_TRUE(TestX::WaitUntil([&] { return screen->WindowTitled("About Vantrell") != 0; }, 30s)) << LogText();
  const std::vector<std::string> shown = ShownWindows(*program);
  EXPECT_EQ(shown.size(), 1u);
  for (const std::string& window : shown) {
    SCOPED_TRACE(Describe(window));
    EXPECT_EQ(TestProcess::Count(ClassOf(window), "\"vantrell\", \"Vantrell\""), 1);
  }
  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));
}

}  // namespace
}  // namespace Desktop
