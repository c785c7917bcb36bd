// The back end's notifications on the main thread: each one is handed to the user interface
// as it came; of the generic errors only the client's notices reach the user.
#include "platforms/fltk-ui/UI.hpp"
#include "platforms/win32/W32Platform.hpp"

void W32Platform::GenericError(const Exception::Base* ex) {
  // A lost connection or a refused request is retried or dealt with by the back end and is in
  // the log; told at every attempt, it would bury the notices that ask something of the user.
  if (dynamic_cast<const Exception::Notice*>(ex) == nullptr) return;
  UI::Instance().ShowNotice(Exception::GetErrorMessage(*ex));
}

void W32Platform::NeedsAuthentication(const Exception::Base*) { UI::Instance().RequestAuthorization(); }

void W32Platform::ProjectListUpdated(const Vantrell::ProjectMap& projects,
                                     const Vantrell::Project& active) {
  UI::Instance().ProjectListUpdated(projects, active);
}

void W32Platform::UserInfoUpdated(const Vantrell::UserInfo& user) {
  UI::Instance().UserInfoUpdated(user);
}

void W32Platform::ProjectUpdated(const Vantrell::Project& project) {
  UI::Instance().ProjectUpdated(project);
}

void W32Platform::NeedsIdleConfirmation(const boost::posix_time::time_duration& elapsed,
                                        IdleCallback callback) {
  UI::Instance().IdleConfirmation(elapsed, callback);
}

void W32Platform::TrackingStateUpdated(bool tracking) { UI::Instance().TrackingStateUpdated(tracking); }

void W32Platform::ClientStatusUpdated(const boost::property_tree::ptree& version_data,
                                      Vantrell::ClientStatus status) {
  UI::Instance().ClientStatusUpdated(version_data, status);
}

void W32Platform::InstallationUnusable(const std::string& path, const std::string& reason) {
  UI::Instance().InstallationUnusable(path, reason);
}
