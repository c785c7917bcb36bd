// Desktop notifications against a real notification daemon (dunst) on a private session bus:
// what it shows, how long texts are cut, markup, replacement, and what happens without a
// daemon, without a bus and with a daemon that does not answer.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DesktopFixture.hpp"
#include "platforms/host/DesktopNotifications.hpp"

namespace {

using Host::NotificationKind;
using TestX::PumpUntil;
using TestX::ShownNotification;

class DesktopNotificationsTest : public TestX::DesktopTest {
 protected:
  // Drives the service until every Show was answered.
  bool Settle(Host::DesktopNotifications& n) {
    return PumpUntil(n.Fd(), [&] { n.Dispatch(); }, [&] { return n.Idle(); });
  }

  // The notifications shown since the last call (closed, then read from dunst's history,
  // which keeps every closed one, newest first).
  std::vector<ShownNotification> Shown() {
    const auto history = notifications->CloseAllAndReadHistory();
    std::vector<ShownNotification> fresh(history.begin(),
                                         history.begin() + (history.size() - historySeen));
    historySeen = history.size();
    for (const auto& s : fresh) EXPECT_EQ("Vantrell", s.appName);
    return fresh;
  }

  size_t historySeen = 0;

  // Everything after dunst's markup: what the user reads.
  static std::string AsRead(const std::string& message) {
    std::string out;
    for (size_t i = 0; i < message.size(); ++i) {
      const struct {
        const char* entity;
        char c;
      } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
      bool replaced = false;
      for (const auto& e : entities) {
        const size_t n = std::strlen(e.entity);
        if (message.compare(i, n, e.entity) == 0) {
          out += e.c;
          i += n - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) out += message[i];
    }
    return out;
  }
};

TEST_F(DesktopNotificationsTest, TitleAndMessageReachTheDaemon) {
  notifications->Start();
  Host::DesktopNotifications n;
  const struct {
    NotificationKind kind;
    std::string title, message, summary;
  } cases[] = {
      {NotificationKind::Info, "Vantrell", "Tracking started", "Vantrell"},
      {NotificationKind::Error, "", "Upload failed", "Vantrell"},
      {NotificationKind::Warning, "Tracking stopped", "Idle for 5 minutes", "Tracking stopped"},
      {NotificationKind::None, "Pr\xC3\xBC" "fung", "Gr\xC3\xBC\xC3\x9F" "e", "Pr\xC3\xBC" "fung"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    n.Show(c.kind, c.title, c.message);
    ASSERT_TRUE(Settle(n));
    const auto shown = Shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(c.summary, shown[0].summary);
    EXPECT_EQ(c.message, shown[0].body);
    EXPECT_EQ(5000000, shown[0].timeoutUs);
  }
}

TEST_F(DesktopNotificationsTest, LongMessagesKeepTheirFirst255Characters) {
  notifications->Start();
  Host::DesktopNotifications n;
  const std::string ascii(300, 'm');
  // Two-byte characters, so a cut by bytes would split one.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
  const struct {
    std::string message, expected;
  } cases[] = {
      {ascii, ascii.substr(0, 255)},
      {umlauts, umlauts.substr(0, 510)},
      {std::string(255, 'k'), std::string(255, 'k')},
  };
  for (const auto& c : cases) {
    n.Show(NotificationKind::Info, "Vantrell", c.message);
    ASSERT_TRUE(Settle(n));
    const auto shown = Shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(c.expected, shown[0].body);
  }
}

TEST_F(DesktopNotificationsTest, MarkupCharactersShowAsTyped) {
  notifications->Start();
  Host::DesktopNotifications n;
  const std::string typed = "Project R&D <x> started";
  n.Show(NotificationKind::Info, "R&D <x>", typed);
  ASSERT_TRUE(Settle(n));
  const auto shown = Shown();
  ASSERT_EQ(1u, shown.size());
  // dunst reads markup in bodies: the text arrives escaped and reads as typed.
  EXPECT_EQ("Project R&amp;D &lt;x&gt; started", shown[0].body);
  EXPECT_EQ(typed, AsRead(shown[0].message));
  EXPECT_EQ("R&D <x>", shown[0].summary);
}

TEST_F(DesktopNotificationsTest, EachNotificationReplacesThePreviousOne) {
  notifications->Start();
  Host::DesktopNotifications n;
  n.Show(NotificationKind::Info, "Vantrell", "first");
  ASSERT_TRUE(Settle(n));
  ASSERT_TRUE(TestX::WaitUntil([&] { return notifications->Displayed() == 1; }));
  // Two in a row, before the daemon answered the first of them: each still replaces.
  n.Show(NotificationKind::Info, "Vantrell", "second");
  n.Show(NotificationKind::Warning, "Vantrell", "third");
  ASSERT_TRUE(Settle(n));
  EXPECT_EQ(1, notifications->Displayed());
  // Answered, the descriptor stays quiet: nothing wakes the owner's loop.
  n.Dispatch();
  pollfd p{n.Fd(), POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 300)) << "readable with nothing to do";
  const auto shown = Shown();
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("third", shown[0].body);
}

TEST_F(DesktopNotificationsTest, AnErrorIsNeitherReplacedNorDroppedForANewerOne) {
  notifications->Start();
  Host::DesktopNotifications n;
  // The second one comes before the daemon answered anything.
  n.Show(NotificationKind::Error, "Vantrell", "the disk is full");
  n.Show(NotificationKind::Info, "Vantrell", "started");
  ASSERT_TRUE(Settle(n));
  ASSERT_TRUE(TestX::WaitUntil([&] { return notifications->Displayed() == 2; }))
      << notifications->Displayed();
  // A later one replaces the other one, not the error.
  n.Show(NotificationKind::Info, "Vantrell", "stopped");
  ASSERT_TRUE(Settle(n));
  EXPECT_EQ(2, notifications->Displayed());
  const auto shown = Shown();
  ASSERT_EQ(2u, shown.size());
  EXPECT_EQ("stopped", shown[0].body);
  EXPECT_EQ("the disk is full", shown[1].body);
}

TEST_F(DesktopNotificationsTest, WithoutADaemonOneDebugRecordAndNothingBlocks) {
  TestX::LogLines log;
  Host::DesktopNotifications n;
  const auto start = std::chrono::steady_clock::now();
  n.Show(NotificationKind::Info, "Vantrell", "nobody listens");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(500));
  ASSERT_TRUE(Settle(n));
  EXPECT_EQ(1u, log.Count("DEBUG", "Desktop notification not shown"));
  EXPECT_EQ(0u, log.Count("ERROR"));
  EXPECT_EQ(0u, log.Count("INFO"));
}

TEST_F(DesktopNotificationsTest, WithoutABusOneDebugRecordAndLaterBusIsUsed) {
  const std::string address = bus->Address();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  std::unique_ptr<Host::DesktopNotifications> n;
  {
    TestX::LogLines log;
    n = std::make_unique<Host::DesktopNotifications>();
    n->Show(NotificationKind::Info, "Vantrell", "no bus");
    EXPECT_TRUE(n->Idle());
    EXPECT_EQ(1u, log.Count("DEBUG", "Desktop notification not shown"));
    EXPECT_EQ(1u, log.Lines().size());
  }
  // The session's bus turns up: the next notification uses it.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  if (runtime.empty()) {
    unsetenv("XDG_RUNTIME_DIR");
  } else {
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  notifications->Start();
  n->Show(NotificationKind::Info, "Vantrell", "bus now");
  ASSERT_TRUE(Settle(*n));
  const auto shown = Shown();
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("bus now", shown[0].body);
}

TEST_F(DesktopNotificationsTest, ADaemonThatDoesNotAnswerBlocksNothing) {
  notifications->Start();
  Host::DesktopNotifications n;
  notifications->Process()->Freeze();
  const auto start = std::chrono::steady_clock::now();
  n.Show(NotificationKind::Info, "Vantrell", "while frozen");
  n.Show(NotificationKind::Info, "Vantrell", "still frozen");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(n.Idle());
  // Once it answers again, the latest notification is shown.
  notifications->Process()->Thaw();
  ASSERT_TRUE(Settle(n));
  const auto shown = Shown();
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("still frozen", shown[0].body);
}

}  // namespace
