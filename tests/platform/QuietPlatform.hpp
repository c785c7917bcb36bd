// The platform object with the user-interface side left out: nothing is posted to a main
// thread and no handler shows anything.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include "platforms/win32/W32Platform.hpp"

class QuietPlatform : public W32Platform {
 public:
  void PerformOnMainThread(GUICallback) override {}

 protected:
  void NeedsAuthentication(const Exception::Base*) override {}
  void ProjectListUpdated(const Vantrell::ProjectMap&, const Vantrell::Project&) override {}
  void UserInfoUpdated(const Vantrell::UserInfo&) override {}
  void ProjectUpdated(const Vantrell::Project&) override {}
  void NeedsIdleConfirmation(const boost::posix_time::time_duration&, IdleCallback) override {}
  void TrackingStateUpdated(bool) override {}
  void ClientStatusUpdated(const boost::property_tree::ptree&, Vantrell::ClientStatus) override {}
};
