// The console window on a real X server: xterm shows the pseudo-terminal that the standard
// streams are bound to, its first line is the one given, closing it (by us or by the user)
// gives the streams back, a key press in it is read, the wait for one ends at a wake-up, and a
// missing xterm is a clear error.
#include "platforms/host/ConsoleWindow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"
#include "XServerFixture.hpp"

namespace {

using TestProcess::TempFolder;

const char TITLE[] = "Vantrell Console Test";

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

FileId StandardOutput() {
  struct stat info {};
  fstat(STDOUT_FILENO, &info);
  return {info.st_dev, info.st_ino};
}

class ConsoleWindowTest : public TestX::XServerTest {
 protected:
  void SetUp() override {
    TestX::XServerTest::SetUp();
    // xterm copies what it shows into the log file, so the test can read the window's lines.
    TestProcess::WriteFile(resources, "XTerm*logging: true\nXTerm*logFile: " + log.string() +
                                          "\nXTerm*allowSendEvents: true\n");
    environment = std::make_unique<TestProcess::ScopedEnv>("XENVIRONMENT", resources.c_str());
  }

  std::vector<unsigned long> Windows() {
    std::string output;
    server->Run({"xdotool", "search", "--name", TITLE}, &output);
    std::vector<unsigned long> windows;
    std::istringstream in(output);
    for (unsigned long id; in >> id;) windows.push_back(id);
    return windows;
  }

  // What the window showed, with the terminal's CR LF line ends as plain line ends.
  std::string Shown() {
    std::string text = TestProcess::ReadFile(log);
    boost::algorithm::replace_all(text, "\r\n", "\n");
    return text;
  }

  TempFolder folder;
  const boost::filesystem::path resources = folder.path / "resources";
  const boost::filesystem::path log = folder.path / "shown.log";
  std::unique_ptr<TestProcess::ScopedEnv> environment;
  std::mutex outputLock;
};

TEST_F(ConsoleWindowTest, OpenShowsTheStreamsInAWindowAndCloseGivesThemBack) {
  const FileId before = StandardOutput();
  Host::ConsoleWindow console(outputLock);
  console.Open(TITLE, "first line");
  ASSERT_TRUE(console.IsOpen());
  EXPECT_EQ(Windows(), std::vector<unsigned long>{console.GetWindowId()});
  const bool boundToTerminal = isatty(STDOUT_FILENO) && isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
  std::cout << "a record" << std::endl;
  EXPECT_TRUE(TestX::WaitUntil([&] { return Shown() == "first line\na record\n"; })) << Shown();

  console.Close();
  EXPECT_TRUE(boundToTerminal);
  EXPECT_FALSE(console.IsOpen());
  EXPECT_TRUE(StandardOutput() == before);
  EXPECT_TRUE(TestX::WaitUntil([&] { return Windows().empty(); }));
}

TEST_F(ConsoleWindowTest, AKeyPressedInTheWindowEndsTheWaitForIt) {
  Host::ConsoleWindow console(outputLock);
  console.Open(TITLE, "press a key");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    console.WaitForKey();
    returned = true;
  });
  server->MovePointer(20, 20);  // over the window, which has the focus then
  const bool pressed = TestX::WaitUntil([&] {
    server->TapKey("a");
    return returned.load();
  }, std::chrono::seconds(30));
  if (!pressed) kill(console.GetTerminalProcess(), SIGKILL);  // lets the waiter go
  waiter.join();
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(console.IsOpen()) << "a key press does not close the window";
  console.Close();
  EXPECT_EQ(Shown(), "press a key\n") << "keys are not echoed";
}

// A request to end (here a byte on a pipe, as a stop signal writes one) ends the wait without a
// key, and what the request wrote is left for its reader.
TEST_F(ConsoleWindowTest, TheWaitForAKeyEndsWhenTheWakeUpIsReadable) {
  int wake[2];
  ASSERT_EQ(pipe2(wake, O_CLOEXEC | O_NONBLOCK), 0);
  Host::ConsoleWindow console(outputLock);
  console.Open(TITLE, "no key comes");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    console.WaitForKey(wake[0]);
    returned = true;
  });
  const char request = 15;
  ASSERT_EQ(write(wake[1], &request, 1), 1);
  const bool ended = TestX::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(30));
  if (!ended) kill(console.GetTerminalProcess(), SIGKILL);  // lets the waiter go
  waiter.join();
  EXPECT_TRUE(ended) << "the wait outlasted the request to end";
  EXPECT_TRUE(console.IsOpen());
  char left = 0;
  EXPECT_EQ(read(wake[0], &left, 1), 1);
  EXPECT_EQ(left, request);
  console.Close();
  close(wake[0]);
  close(wake[1]);
}

// The user closes the window while the wait runs: the wait ends with it.
TEST_F(ConsoleWindowTest, TheWaitForAKeyEndsWhenTheUserClosesTheWindow) {
  Host::ConsoleWindow console(outputLock);
  console.Open(TITLE, "closed while waiting");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    console.WaitForKey();
    returned = true;
  });
  server->Run({"xdotool", "windowkill", std::to_string(console.GetWindowId())});
  const bool ended = TestX::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(30));
  if (!ended) kill(console.GetTerminalProcess(), SIGKILL);  // lets the waiter go
  waiter.join();
  EXPECT_TRUE(ended) << "the wait outlasted the window";
  EXPECT_TRUE(TestX::WaitUntil([&] { return !console.IsOpen(); }));
}

// Ctrl+C in the window is a key like any other: the program, here a session leader without a
// terminal as a desktop program is, lives on.
TEST_F(ConsoleWindowTest, CtrlCInTheWindowDoesNotEndTheProgram) {
  TestProcess::Options options;
  options.timeout = std::chrono::seconds(60);
  // Ctrl+C goes to the window under the pointer until the child has ended.
  std::atomic<bool> ended{false};
  std::thread presser([&] {
    while (!ended.load()) {
      server->MovePointer(20, 20);
      server->Run({"xdotool", "key", "ctrl+c"});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const TestProcess::Result result = TestProcess::Run(
      [&](int report) {
        Host::ConsoleWindow console(outputLock);
        console.Open(TITLE, "press ctrl+c");
        TestProcess::Report(report, "open");
        console.WaitForKey();
        TestProcess::Report(report, "alive after the key");
        console.Close();
        return 0;
      },
      options);
  ended = true;
  presser.join();
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
  EXPECT_EQ(result.code, 0);
  EXPECT_NE(result.output.find("alive after the key"), std::string::npos) << result.output;
}

TEST_F(ConsoleWindowTest, AWindowTheUserClosedCountsAsClosedAndGivesTheStreamsBack) {
  const FileId before = StandardOutput();
  Host::ConsoleWindow console(outputLock);
  console.Open(TITLE, "first line");
  server->Run({"xdotool", "windowkill", std::to_string(console.GetWindowId())});
  EXPECT_TRUE(TestX::WaitUntil([&] { return !console.IsOpen(); }));
  EXPECT_TRUE(StandardOutput() == before);
  console.WaitForKey();  // returns at once

  console.Open(TITLE, "again");
  EXPECT_TRUE(console.IsOpen());
  console.Close();
}

TEST_F(ConsoleWindowTest, AnXtermThatCannotShowAWindowIsAnErrorAndChangesNothing) {
  const FileId before = StandardOutput();
  TestProcess::ScopedEnv noServer("DISPLAY", "127.0.0.1:1.0");  // nothing listens on tcp 6001
  Host::ConsoleWindow console(outputLock);
  try {
    console.Open(TITLE, "first line");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "xterm did not show its window");
  }
  EXPECT_FALSE(console.IsOpen());
  EXPECT_TRUE(StandardOutput() == before);
}

TEST(ConsoleWindowWithoutXtermTest, OpenFailsWithAClearErrorAndChangesNothing) {
  TempFolder empty;
  TestProcess::ScopedEnv path("PATH", empty.path.c_str());
  const FileId before = StandardOutput();
  std::mutex outputLock;
  Host::ConsoleWindow console(outputLock);
  try {
    console.Open(TITLE, "first line");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot start xterm: No such file or directory");
  }
  EXPECT_FALSE(console.IsOpen());
  EXPECT_TRUE(StandardOutput() == before);
}

TEST(ProcessHasTerminalTest, OnlyAProcessWithAControllingTerminalHasOne) {
  const TestProcess::Result detached =
      TestProcess::Run([](int) { return Host::ProcessHasTerminal() ? 1 : 0; });
  EXPECT_EQ(detached.code, 0);
  const TestProcess::Result attached = TestProcess::Run([](int) {
    if (TestProcess::AttachTerminal() < 0) return 2;
    return Host::ProcessHasTerminal() ? 1 : 0;
  });
  EXPECT_EQ(attached.code, 1);
}

}  // namespace
