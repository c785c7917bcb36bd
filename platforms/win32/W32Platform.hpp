// The Windows implementation of the platform interface: the application folder with its log and
// crash report, activity input, desktop capture, the settings file, the debug console and the
// dispatch of work to the main thread's event loop.
#pragma once

#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Platform.hpp"
#include "platforms/win32/ActivityInput.hpp"
#include "platforms/win32/DesktopCapture.hpp"

class SettingsStore;

namespace Host {
struct Monitor;
}  // namespace Host

// One operation posted to the main thread; made by the poster, freed by the main thread.
struct OperationInfo;
// Runs one posted operation on the main thread inside a catch-all, tells a waiting poster and
// frees the record.
void _PerformOnMainThread(OperationInfo* info);

class W32Platform : public Vantrell::Platform {
 public:
  typedef Vantrell::Platform::GUICallback Operation;

  // Makes this the instance, opens the application folder "Vantrell" in the user's roaming
  // application-data folder with the log below it, and points the crash report at
  // "logs/vantrell.rpt" there. A folder that cannot be found or made throws the file-system
  // error; the instance is then null again.
  W32Platform();
  // Removes the running marker; an input thread still running is stopped.
  ~W32Platform() override;

  // The one platform object; null before its construction and after its destruction.
  static W32Platform* Instance();

  // Starts the input thread; stops it again and removes any hook left.
  void BackendStartup() override;
  void BackendShutdown() override;

  // Queues the callback for the main thread's event loop and returns at once.
  void PerformOnMainThread(GUICallback callback) override;
  // Queues op; with waitForCompletion, returns only once the main thread has run it. Called on
  // the main thread, a waiting call runs op at once and its exception reaches the caller.
  // Operations run one at a time in post order, also inside the nested loop of a modal window.
  void PerformOnMainThread(Operation op, bool waitForCompletion);
  // Once the event loop has ended: what is still queued and whatever is posted later is
  // dropped with a Debug record, and waiting callers return, so no thread waits for a loop that
  // will not run again. The destructor does it too.
  static void CloseMainThreadDispatch();

  void GetActivity(bool& mouse, bool& keyboard) override;
  ActivityReading ReadActivity() override;
  bool IsScreenSaverActive();

  void CaptureDesktop(ScreenCallback pushScreen) override;
  void CaptureScreen(int index, const Host::Monitor& monitor, float scaleRatio,
                     ScreenCallback pushScreen, int quality);

  // The settings file "settings.json" of the application folder, read again at every call
  // unless a store waits for the disk; a store is written by a thread of its own.
  void GetLocal(boost::property_tree::ptree& config);
  void SetLocal(const boost::property_tree::ptree& config);

  // Whether the process was started with a console of its own; needs no platform object.
  static bool IsConsoleApp();
  void ToggleConsole();

 protected:
  // The back end's notifications, run on the main thread: each is handed on to UI::Instance(),
  // generic errors only when they are notices for the user (Exception::Notice).
  void GenericError(const Exception::Base* ex) override;
  void NeedsAuthentication(const Exception::Base* ex) override;  // ex is not passed on
  void ProjectListUpdated(const Vantrell::ProjectMap& projects,
                          const Vantrell::Project& active) override;
  void UserInfoUpdated(const Vantrell::UserInfo& user) override;
  void ProjectUpdated(const Vantrell::Project& project) override;
  void NeedsIdleConfirmation(const boost::posix_time::time_duration& elapsed,
                             IdleCallback callback) override;
  void TrackingStateUpdated(bool tracking) override;
  void ClientStatusUpdated(const boost::property_tree::ptree& version_data,
                           Vantrell::ClientStatus status) override;
  void InstallationUnusable(const std::string& path, const std::string& reason) override;

 private:
  static void OpenMainThreadDispatch();

  ActivityInput m_input;  // owns the input thread
  DesktopCapture m_capture;
  std::unique_ptr<SettingsStore> m_settings;  // made once the application folder exists
};
