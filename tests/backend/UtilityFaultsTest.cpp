// Durations in words for the date library's special values, whose tick counts are the extremes
// of the 64-bit range (negating the smallest is undefined).
#include "backend/Utility.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using boost::posix_time::time_duration;

TEST(UtilityFaults, SpecialDurationsHaveFixedTexts) {
  const struct {
    time_duration duration;
    const char* text;
  } cases[] = {
      {time_duration(boost::date_time::pos_infin), "infinite"},
      {time_duration(boost::date_time::neg_infin), "-infinite"},
      {time_duration(boost::date_time::not_a_date_time), "unknown"},
      // The largest ordinary durations on either side still read as hours.
      {boost::posix_time::hours(1000000) + boost::posix_time::minutes(1), "1000000 hours, 1 minutes"},
      {-boost::posix_time::hours(1000000), "1000000 hours"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utility::ConvertDurationToText(c.duration), c.text) << c.text;
}

}  // namespace
