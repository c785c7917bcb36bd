// The tray window's own state before it docks: which icon numbers it takes, the cut of its
// tip, and the record an unknown icon leaves.
#include <string>

#include <gtest/gtest.h>

#include "LogLines.hpp"
#include "backend/Log.hpp"
#include "platforms/win32/W32_UI.hpp"

namespace {

class TrayIconWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::SetLevel(Log::Debug); }
  void TearDown() override { Log::SetLevel(Log::Info); }
  LogLines log;
};

TEST_F(TrayIconWindowTest, ItStartsBlueWithThePlaceholderTip) {
  TrayIcon icon;
  EXPECT_EQ(icon.iconId(), 101);
  EXPECT_EQ(icon.tip(), "<no tip>");
  EXPECT_FALSE(icon.docked());
  EXPECT_FALSE(icon.Update()) << "an icon that is not docked updates nothing";
}

TEST_F(TrayIconWindowTest, OnlyTheFourBuiltInIconsAreTakenAnUnknownOneIsLoggedAndLeavesTheIcon) {
  TrayIcon icon;
  for (int id : {103, 104, 102, 101}) {
    icon.SetIcon(id);
    EXPECT_EQ(icon.iconId(), id);
  }
  EXPECT_EQ(log.Count("Failed to load icon id: "), 0);
  icon.SetIcon(104);
  for (int id : {0, 100, 105, -1, 1001}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(icon.SetIcon(id));
    EXPECT_EQ(icon.iconId(), 104);
    EXPECT_EQ(log.Count("Failed to load icon id: " + std::to_string(id)), 1) << log.Text();
  }
}

TEST_F(TrayIconWindowTest, TheTipIsItsFirstSixtyFourCharacters) {
  TrayIcon icon;
  const std::string seventy = "Active : " + std::string(61, 'x');
  icon.SetTip(seventy);
  EXPECT_EQ(icon.tip(), seventy.substr(0, 64));
  // Characters, not bytes: a name in another script is not cut inside a character.
  std::string accented = "Active : ";
  for (int i = 0; i < 61; ++i) accented += "\xC3\xA9";  // é
  icon.SetTip(accented);
  std::string expected = "Active : ";
  for (int i = 0; i < 55; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(icon.tip(), expected);
  icon.SetTip("Idle");
  EXPECT_EQ(icon.tip(), "Idle");
}

}  // namespace
