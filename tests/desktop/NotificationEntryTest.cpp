// The program's notifications name its desktop entry, so the desktop files them under the
// program: the Notify call as the session bus carries it, read by a monitor of the bus.
#include <string>

#include <gtest/gtest.h>

#include "DesktopFixture.hpp"
#include "ProcessTestSupport.hpp"
#include "platforms/host/DesktopNotifications.hpp"

namespace {

using namespace std::chrono_literals;

class NotificationEntryTest : public TestX::DesktopTest {};

TEST_F(NotificationEntryTest, EachNotificationCarriesTheDesktopEntryHint) {
  notifications->Start();
  TestProcess::TempFolder folder;
  const std::string log = (folder.path / "monitor.log").string();
  TestX::ChildProcess monitor({"dbus-monitor", "--address", bus->Address(),
                               "interface='org.freedesktop.Notifications',member='Notify'"},
                              {}, log);
  // The monitor says it has begun with the signal of its own name.
  ASSERT_TRUE(TestX::WaitUntil([&] { return TestProcess::ReadFile(log).find("NameAcquired") != std::string::npos; }, 30s))
      << TestProcess::ReadFile(log);

  Host::DesktopNotifications shown;
  for (const auto kind : {Host::NotificationKind::Info, Host::NotificationKind::Error}) {
    shown.Show(kind, "Vantrell", "Started tracking");
    ASSERT_TRUE(TestX::PumpUntil(shown.Fd(), [&] { shown.Dispatch(); }, [&] { return shown.Idle(); }));
  }
  // Each call's hints: the entry's name, without its ".desktop".
  const std::string hint = "string \"desktop-entry\"\n         variant             string \"vantrell\"";
  EXPECT_TRUE(TestX::WaitUntil([&] { return TestProcess::Count(TestProcess::ReadFile(log), "member=Notify") >= 2; }, 30s));
  const std::string calls = TestProcess::ReadFile(log);
  EXPECT_EQ(TestProcess::Count(calls, hint), 2) << calls;
}

}  // namespace
