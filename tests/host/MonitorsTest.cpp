// Monitor list against real servers: Xvfb's single screen and Xorg dummy monitors.
#include <gtest/gtest.h>

#include "XServerFixture.hpp"

namespace {

TEST(XServerFixtureTest, XvfbAndXorgDummyComeUp) {
  auto xvfb = TestX::XServer::StartXvfb(1366, 768);
  std::string info;
  ASSERT_EQ(xvfb->Run({"xdpyinfo"}, &info), 0);
  EXPECT_NE(info.find("1366x768 pixels"), std::string::npos);

  auto xorg = TestX::XServer::StartXorgDummy({{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}});
  EXPECT_NE(xorg->Display(), xvfb->Display());
  std::string monitors;
  ASSERT_EQ(xorg->Run({"xrandr", "--listmonitors"}, &monitors), 0);
  EXPECT_NE(monitors.find("Monitors: 2"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find("*M0 1920/508x1080/285+1280+0"), std::string::npos) << monitors;
}

}  // namespace
