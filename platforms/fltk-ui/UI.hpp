// The client's user interface as the entry point and the main-thread forwarders see it: the
// states it shows, the kinds of passing notification, and the beep the platform plays.
// Files that use `Status` must not include Xlib.h before this header (it defines Status).
#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Platform.hpp"
#include "backend/Vantrell/Project.hpp"
#include "backend/Vantrell/Types.hpp"
#include "backend/Vantrell/UserInfo.hpp"

// What the notification area shows.
enum Status { OFFLINE = 0, ONLINE = 1, TRACKING = 2 };

// The kind of a passing notification.
enum NotificationType { NONE = 0, INFO = 1, WARNING = 2, ERR = 3 };

// The exit code of a run that ended because the installation file cannot be used.
constexpr int kInstallationUnusableExitCode = 3;

class UI {
 public:
  // The process's one user interface, made by the platform's user interface at the first call.
  static UI& Instance();

  // The event loop; returns the process's exit code.
  virtual int run() { return 0; }
  virtual void quit() = 0;
  virtual void RequestAuthorization() = 0;
  virtual void IdleConfirmation(const boost::posix_time::time_duration& elapsed,
                                Vantrell::Platform::IdleCallback callback) = 0;
  virtual void ProjectListUpdated(const Vantrell::ProjectMap& projects,
                                  const Vantrell::Project& active) = 0;
  virtual void UserInfoUpdated(const Vantrell::UserInfo& info) = 0;
  virtual void ProjectUpdated(const Vantrell::Project& project) = 0;
  virtual void TrackingStateUpdated(bool tracking) = 0;
  virtual void ClientStatusUpdated(const boost::property_tree::ptree& reply,
                                   Vantrell::ClientStatus status) = 0;
  // News for the user from the client itself (a full disk, ...), shown as an error
  // notification.
  virtual void ShowNotice(const std::string& message) = 0;
  // The installation file at `path` cannot be used for `reason`: tells the user, then ends the
  // program with kInstallationUnusableExitCode.
  virtual void InstallationUnusable(const std::string& path, const std::string& reason) = 0;

 protected:
  // The one instance is never destroyed through this interface.
  ~UI() = default;
};

namespace FLTK {

// Plays the system sound of a toolkit beep kind (FL_BEEP_MESSAGE, FL_BEEP_ERROR, ...); defined
// by the platform's user interface.
void beep(int type);

}  // namespace FLTK
