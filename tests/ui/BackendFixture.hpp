// A dialog test on the desktop with the real back end: a platform whose posted work runs in
// the toolkit's loop, the fake API server, an installation file naming both, and the real
// settings file in a private folder.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/Vantrell/Backend.hpp"
#include "tests/support/FakeApiServer.hpp"
#include "tests/ui/UiTestSupport.hpp"

namespace uitest {

extern const char* const kClientToken;
extern const char* const kClientSecret;

// Writes the installation file into `folder` and points VANTRELL_INSTALLATION at it.
void WriteInstallation(const boost::filesystem::path& folder, const std::string& base_url,
                       const std::string& website);

class BackendTest : public testing::Test {
 protected:
  static constexpr const char* kWebsite = "https://vantrell.example/";
  void SetUp() override;
  void TearDown() override;
  // Starts the back end and waits until it asked for a sign-in.
  void StartSignedOut();
  // Starts it with the demo account's token stored, and waits until it signed in.
  void StartSignedIn();
  Vantrell::Backend& Back() { return Vantrell::Backend::Instance(); }

  TempFolder folder;
  std::unique_ptr<Testing::FakeApiServer> server;
  std::shared_ptr<UiPlatform> platform;
  std::unique_ptr<Observer> observer;
};

}  // namespace uitest
