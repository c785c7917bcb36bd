// A back end on a simulated clock and the scripted platform, with the project list filled
// in, for the tests of tracking runs, idle answers and captures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/BackendTestPeer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/FakePlatform.hpp"
#include "tests/support/SimulatedClock.hpp"

namespace coretest {

using Peer = Vantrell::BackendTestPeer;
using Activity = Vantrell::Backend::ActivityData;
using Screen = Vantrell::Backend::ScreenData;

// An activity record as text: "42 10:07:30 t150 m150 k0 o150".
inline std::string Describe(const Activity& a) {
  const auto time = a.start.time_of_day();
  char text[96];
  std::snprintf(text, sizeof text, "%u %02d:%02d:%02d t%u m%u k%u o%u", a.project_id,
                static_cast<int>(time.hours()), static_cast<int>(time.minutes()),
                static_cast<int>(time.seconds()), a.reading.tracked, a.reading.mouse,
                a.reading.keyboard, a.reading.overall);
  return text;
}

inline std::vector<std::string> Describe(const std::vector<Activity>& records) {
  std::vector<std::string> lines;
  for (const Activity& a : records) lines.push_back(Describe(a));
  return lines;
}

class TrackingTest : public testing::Test {
 protected:
  explicit TrackingTest(const char* start = "2013-01-24 10:07:30") : start_(T(start)) {}

  void SetUp() override {
    SetLocalSettings(boost::property_tree::ptree());
    clock_ = std::make_shared<Testing::SimulatedClock>(start_);
    Vantrell::Clock::Set(clock_);
    platform_ = std::make_shared<Testing::FakePlatform>(folder_.path);
    platform_->SetScreens({Screen0()});
    backend_ = Peer::Create(platform_);
    Peer::SetProjects(*backend_, {{42, {42, "Website"}}, {43, {43, "Internal"}}});
  }

  void TearDown() override {
    backend_.reset();
    Vantrell::Clock::Set(nullptr);
  }

  static ImageHandling::ScreenInfo Screen0() {
    ImageHandling::ScreenInfo screen;
    screen.width = 16;
    screen.height = 8;
    return screen;
  }

  // Mouse input at every pass up to and including `last_input`, none until `returns`, and
  // mouse input again from then on.
  void InputUntil(const char* last_input, const char* returns = "2099-01-01 00:00:00") {
    const auto last = T(last_input);
    const auto back = T(returns);
    auto clock = clock_;
    platform_->SetActivityScript([clock, last, back](bool& mouse, bool& keyboard) {
      const auto now = clock->NowSeconds();
      mouse = now <= last || now >= back;
      keyboard = false;
    });
  }

  void StartCapture() { Peer::StartCaptureThread(*backend_); }

  bool At(const char* when) { return clock_->AdvanceTo(T(when)); }

  std::vector<std::string> Records() { return Describe(Peer::ActivityQueue(*backend_)); }
  std::vector<Screen> Screens() { return Peer::ScreenQueue(*backend_); }
  std::vector<std::string> Events() {
    platform_->RunPosted();
    return platform_->Describe();
  }

  const boost::posix_time::ptime start_;
  TempFolder folder_;
  std::shared_ptr<Testing::SimulatedClock> clock_;
  std::shared_ptr<Testing::FakePlatform> platform_;
  std::unique_ptr<Vantrell::Backend> backend_;
};

}  // namespace coretest
