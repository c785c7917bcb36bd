// The tracking core's view of the operating system and the user interface: platform
// services, main-thread posting, input flags, desktop capture, the notifications to the user
// interface and the files of the local storage folder.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/random/mersenne_twister.hpp>

#include "backend/Exception.hpp"
#include "backend/ImageHandling.hpp"
#include "backend/Vantrell/Project.hpp"
#include "backend/Vantrell/Types.hpp"
#include "backend/Vantrell/UserInfo.hpp"

namespace Vantrell {

class Platform {
 public:
  // Work posted to the main thread.
  typedef boost::function<void()> GUICallback;
  // The answer to the idle prompt: (KeepIdle, StopTracking).
  typedef boost::function<void(bool, bool)> IdleCallback;
  // Receives each captured monitor with the JPEG quality to encode it with.
  typedef boost::function<void(const ImageHandling::ImageData&, int)> ScreenCallback;

  Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  virtual ~Platform();

  // The platform's own services (Windows: the input-hook thread); nothing by default.
  virtual void BackendStartup();
  virtual void BackendShutdown();

  // Seeds the generator of the screenshot moments, once per back end. From the system's
  // entropy, so that the moments of one run tell nothing about those of another; a test
  // platform puts in a fixed seed.
  virtual void SeedMoments(boost::random::mt19937& generator);

  // Runs the callback later on the main thread; callable from any thread; never waits.
  virtual void PerformOnMainThread(GUICallback callback) = 0;
  // Whether mouse and keyboard input happened since the last call; clears that state.
  virtual void GetActivity(bool& mouse, bool& keyboard) = 0;

  // A second in which input happened, as the host's own event times place it.
  struct InputSecond {
    uint32_t age_ms = 0;  // from the latest input of that second to the reading
    bool mouse = false;
    bool keyboard = false;
  };
  // The input since the last reading: the flags of GetActivity and, where the host can tell,
  // when it happened, so that input queued while the process could not run is credited to
  // the seconds it came in rather than to the pass that reads it.
  struct ActivityReading {
    bool mouse = false;
    bool keyboard = false;
    // One entry per second that had input, newest first; empty when the host cannot tell
    // (the flags then stand for the latest seconds only).
    std::vector<InputSecond> seconds;
  };
  // Reads and clears the input state as GetActivity does. The default knows no times.
  virtual ActivityReading ReadActivity();
  // Calls pushScreen once per captured monitor before returning; nothing while a screen
  // saver runs.
  virtual void CaptureDesktop(ScreenCallback pushScreen) = 0;

  // Notifications: each posts its handler to the main thread with copies of the arguments
  // and returns at once. The error wrappers post a copy of the error (or null); the copy of
  // an Exception::Notice is a Notice too.
  virtual void GUIGenericError(const Exception::Base* ex);
  virtual void GUINeedsAuthentication(const Exception::Base* ex);
  virtual void GUIProjectListUpdated(const ProjectMap& projects, const Project& active);
  virtual void GUIUserInfoUpdated(const UserInfo& userinfo);
  virtual void GUIProjectUpdated(const Project& project);
  virtual void GUINeedsIdleConfirmation(const boost::posix_time::time_duration& elapsed,
                                        IdleCallback callback);
  virtual void GUITrackingStateUpdated(bool isTracking);
  virtual void GUIClientStatusUpdated(const boost::property_tree::ptree& version_data,
                                      ClientStatus status);
  // The installation file at `path` cannot be used, for `reason`; the client cannot run.
  virtual void GUIInstallationUnusable(const std::string& path, const std::string& reason);

  // Files of the local storage folder, named by plain file names. None of them throws but
  // DeleteStorageFile, and that only for a failure other than a missing file.
  // Opens for reading; sets size only when the stream is usable (then positioned at 0).
  virtual void OpenStorageFile(const std::string& filename, std::unique_ptr<std::istream>& file,
                               int64_t& size);
  // Creates or truncates for writing; a failure shows as a failed stream.
  virtual void CreateStorageFile(const std::string& filename,
                                 std::unique_ptr<std::ostream>& file);
  virtual void DeleteStorageFile(const std::string& filename);

  // Creates the folder (with its parents), keeps it as localStorage and opens the log there.
  void InitializeLocal(const boost::filesystem::path& path);
  const boost::filesystem::path& LocalStorage() const { return localStorage; }

 protected:
  // Handlers, run on the main thread.
  virtual void GenericError(const Exception::Base* ex);
  virtual void NeedsAuthentication(const Exception::Base* ex) = 0;
  virtual void ProjectListUpdated(const ProjectMap& projects, const Project& active) = 0;
  virtual void UserInfoUpdated(const UserInfo& userInfo) = 0;
  virtual void ProjectUpdated(const Project& project) = 0;
  virtual void NeedsIdleConfirmation(const boost::posix_time::time_duration& elapsed,
                                     IdleCallback callback) = 0;
  virtual void TrackingStateUpdated(bool isTracking) = 0;
  virtual void ClientStatusUpdated(const boost::property_tree::ptree& version_data,
                                   ClientStatus status) = 0;
  // Nothing by default.
  virtual void InstallationUnusable(const std::string& path, const std::string& reason);

  // Empty until InitializeLocal; fixed afterwards.
  boost::filesystem::path localStorage;
};

}  // namespace Vantrell
