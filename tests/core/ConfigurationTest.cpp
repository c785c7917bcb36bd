// The configuration's built-in defaults and what the settings file may add to them.
#include <gtest/gtest.h>

#include "backend/Vantrell/Configuration.hpp"
#include "tests/core/CoreTestSupport.hpp"

namespace {

using boost::property_tree::ptree;

TEST(Configuration, DefaultsAloneWithoutSettings) {
  coretest::SetLocalSettings(ptree());
  const ptree config = Vantrell::Configuration::Get();
  EXPECT_EQ("1280", config.get<std::string>("screen.max_width"));
  EXPECT_EQ("1280", config.get<std::string>("screen.max_height"));
  EXPECT_EQ("90", config.get<std::string>("screen.quality"));
  EXPECT_EQ("10", config.get<std::string>("activity.report_frequency"));
  EXPECT_EQ("300", config.get<std::string>("activity.idle_timeout"));
  size_t leaves = 0;
  for (const auto& group : config) leaves += group.second.size();
  EXPECT_EQ(2u, config.size());
  EXPECT_EQ(5u, leaves);
}

TEST(Configuration, SettingsAddAccountEntriesButNeverChangeTheDefaults) {
  ptree local;
  local.put("account.api_token", "tok");
  local.put("account.email", "a@example.org");
  local.put("activity.idle_timeout", "5");
  local.put("screen.quality", "10");
  coretest::SetLocalSettings(local);

  const ptree config = Vantrell::Configuration::Get();
  EXPECT_EQ("tok", config.get<std::string>("account.api_token"));
  EXPECT_EQ("a@example.org", config.get<std::string>("account.email"));
  EXPECT_EQ("300", config.get<std::string>("activity.idle_timeout"));
  EXPECT_EQ("10", config.get<std::string>("activity.report_frequency"));
  EXPECT_EQ("90", config.get<std::string>("screen.quality"));
}

TEST(Configuration, EveryCallReturnsAnIndependentTree) {
  coretest::SetLocalSettings(ptree());
  ptree first = Vantrell::Configuration::Get();
  first.put("account.email", "changed@example.org");
  first.put("screen.quality", 1);
  const ptree second = Vantrell::Configuration::Get();
  EXPECT_FALSE(second.get_optional<std::string>("account.email"));
  EXPECT_EQ("90", second.get<std::string>("screen.quality"));
  EXPECT_EQ(0, coretest::SetLocalCalls());
}

}  // namespace
