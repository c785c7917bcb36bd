// The capture thread started on the simulated clock, with requests served before they return
// and the names and contents of the files it wrote.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/core/TrackingFixture.hpp"

namespace coretest {

inline std::string Content(const boost::filesystem::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Capture : public TrackingTest {
 protected:
  void SetUp() override {
    TrackingTest::SetUp();
    StartCapture();
    ASSERT_TRUE(clock_->Settle());
  }
  // A request as a tracking run makes it, served before this returns.
  void Request(uint32_t project, const char* moment) {
    Peer::ScheduleScreenShot(*backend_, project, T("2013-05-06 09:30:00"), T(moment));
    ASSERT_TRUE(clock_->Settle());
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& screen : Screens()) names.push_back(screen.filename);
    return names;
  }
};

}  // namespace coretest
