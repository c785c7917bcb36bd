// Text and time utilities: timestamps, durations in words, property-tree dumps,
// percent-encoding and SHA-1 digests, each checked against a table of known results.
#include "backend/Utility.hpp"

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

TEST(Utility, RFC3339WritesWholeSecondsZeroPadded) {
  struct Case {
    ptime instant;
    const char* text;
  };
  const Case cases[] = {
      {ptime(date(2013, 1, 24), hours(0) + minutes(23) + seconds(5)), "2013-01-24T00:23:05Z"},
      {ptime(date(2013, 1, 4), hours(5) + minutes(6) + seconds(7)), "2013-01-04T05:06:07Z"},
      // A fraction is dropped, never rounded up into the next second, day or year.
      {ptime(date(2013, 12, 31), hours(23) + minutes(59) + seconds(59) + microseconds(500000)),
       "2013-12-31T23:59:59Z"},
      {ptime(date(2013, 6, 1), hours(12) + seconds(5) + microseconds(999999)), "2013-06-01T12:00:05Z"},
      {ptime(date(1970, 1, 1)), "1970-01-01T00:00:00Z"},
      {ptime(date(2016, 2, 29), hours(18) + minutes(30)), "2016-02-29T18:30:00Z"},
      // No calendar to print, and no exception either.
      {ptime(), "not-a-date-time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utility::RFC3339(c.instant), c.text) << boost::posix_time::to_simple_string(c.instant);
  }
}

TEST(Utility, ConvertDurationToTextNamesHoursMinutesAndShortSeconds) {
  struct Case {
    time_duration duration;
    const char* text;
  };
  const Case cases[] = {
      {seconds(0), "0 seconds"},
      {microseconds(500000), "0 seconds"},
      {seconds(1), "1 seconds"},
      {seconds(45), "45 seconds"},
      {seconds(59) + microseconds(900000), "59 seconds"},
      {seconds(60), "1 minutes"},
      {seconds(61), "1 minutes"},
      {minutes(5) + seconds(30), "5 minutes"},
      {minutes(59) + seconds(59), "59 minutes"},
      {minutes(60), "1 hours"},
      {seconds(3660), "1 hours, 1 minutes"},
      {minutes(90), "1 hours, 30 minutes"},
      {hours(2) + seconds(10), "2 hours"},
      {hours(25) + minutes(5), "25 hours, 5 minutes"},
      {hours(1234), "1234 hours"},
      // A negative span reads as its size, so a clock an hour behind is not "0 seconds".
      {seconds(-45), "45 seconds"},
      {seconds(-3700), "1 hours, 1 minutes"},
      {seconds(-3600), "1 hours"},
      {seconds(-61), "1 minutes"},
      {microseconds(-500000), "0 seconds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utility::ConvertDurationToText(c.duration), c.text)
        << boost::posix_time::to_simple_string(c.duration);
  }
}

TEST(Utility, PtreeDumpWritesTheInfoFormat) {
  EXPECT_EQ(Utility::PtreeDump(boost::property_tree::ptree()), "");

  boost::property_tree::ptree tree;
  tree.put("id", "42");
  tree.put("user.name", "Jane Doe");
  tree.put("user.email", "");
  boost::property_tree::ptree project;
  project.put("name", "Website");
  boost::property_tree::ptree projects;
  projects.push_back(std::make_pair("", project));
  tree.add_child("projects", projects);

  EXPECT_EQ(Utility::PtreeDump(tree),
            "id 42\n"
            "user\n"
            "{\n"
            "    name \"Jane Doe\"\n"
            "    email \"\"\n"
            "}\n"
            "projects\n"
            "{\n"
            "    \"\"\n"
            "    {\n"
            "        name Website\n"
            "    }\n"
            "}\n");
}

TEST(Utility, URLEncodeKeepsOnlyAsciiLettersAndDigits) {
  struct Case {
    std::string data;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"abcxyzABCXYZ0189", "abcxyzABCXYZ0189"},
      {"-", "%2D"},
      {"_", "%5F"},
      {".~ %", "%2E%7E%20%25"},
      {"+&=?#", "%2B%26%3D%3F%23"},
      {"https://api.vantrell.test/api/v1/users/me",
       "https%3A%2F%2Fapi%2Evantrell%2Etest%2Fapi%2Fv1%2Fusers%2Fme"},
      {"s3cr-et_Key", "s3cr%2Det%5FKey"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7F\x80\xFF", "%7F%80%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utility::URLEncode(c.data), c.encoded) << c.data;
  }
}

TEST(Utility, GenerateSHA1GivesFortyLowercaseDigits) {
  struct Case {
    std::string data;
    const char* digest;
  };
  // Published test vectors (FIPS 180), plus two digests worked out with sha1sum (printf '...' |
  // sha1sum): one over bytes that are not text, one whose words begin with zero digits.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("a\0b\xFF", 4), "63fcb4a9187af3e3e3319584f43e809426e0b000"},
      {"Vantrell 982", "006e3ef70333f5f80be114a02c822200e1cd7004"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utility::GenerateSHA1(c.data), c.digest) << c.data.substr(0, 60);
  }
}

}  // namespace
