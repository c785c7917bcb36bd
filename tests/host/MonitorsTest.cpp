// Monitor list against real servers: Xvfb's single screen and Xorg dummy monitors placed
// left of and above the primary.
#include <gtest/gtest.h>

#include "XServerFixture.hpp"
#include "platforms/host/Monitors.hpp"
#include "platforms/host/XDisplay.hpp"

namespace {

void ExpectArea(const Host::Monitor& m, int left, int top, int right, int bottom) {
  EXPECT_EQ(m.area.left, left) << m.name;
  EXPECT_EQ(m.area.top, top) << m.name;
  EXPECT_EQ(m.area.right, right) << m.name;
  EXPECT_EQ(m.area.bottom, bottom) << m.name;
}

TEST(MonitorsTest, SingleScreenIsOnePrimaryMonitorAtTheOrigin) {
  auto server = TestX::XServer::StartXvfb(1366, 768);
  const auto monitors = Host::ListMonitors(server->Display());
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_TRUE(monitors[0].primary);
  ExpectArea(monitors[0], 0, 0, 1366, 768);
  EXPECT_EQ(monitors[0].frameX, 0);
  EXPECT_EQ(monitors[0].frameY, 0);
}

TEST(MonitorsTest, MonitorLeftOfThePrimaryHasNegativeCoordinates) {
  // Frame buffer: the second monitor at 0,0, the primary right of it.
  auto server = TestX::XServer::StartXorgDummy({{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}});
  const auto monitors = Host::ListMonitors(server->Display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_FALSE(monitors[1].primary);
  ExpectArea(monitors[0], 0, 0, 1920, 1080);
  ExpectArea(monitors[1], -1280, 0, 0, 1024);
  EXPECT_EQ(monitors[0].frameX, 1280);
  EXPECT_EQ(monitors[1].frameX, 0);
}

TEST(MonitorsTest, PrimaryComesFirstWhateverTheServersOrder) {
  // The primary is the last one defined; the other one lies below it.
  auto server = TestX::XServer::StartXorgDummy({{0, 600, 800, 600}, {0, 0, 1024, 600}}, 1);
  const auto monitors = Host::ListMonitors(server->Display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].name, "M1");
  ExpectArea(monitors[0], 0, 0, 1024, 600);
  ExpectArea(monitors[1], 0, 600, 800, 1200);
  EXPECT_EQ(monitors[1].frameY, 600);
}

TEST(MonitorsTest, MissingDisplayThrowsDisplayError) {
  EXPECT_THROW(Host::ListMonitors(":64999"), Host::DisplayError);
}

}  // namespace
