// The Windows implementation of the platform interface: the application folder with its log and
// crash report, activity input, desktop capture, the settings file and the debug console. The
// main-thread dispatch and the notification handlers belong to the user interface.
#pragma once

#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Platform.hpp"
#include "platforms/win32/ActivityInput.hpp"
#include "platforms/win32/DesktopCapture.hpp"

class SettingsFile;

namespace Host {
struct Monitor;
}  // namespace Host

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

  void GetActivity(bool& mouse, bool& keyboard) override;
  bool IsScreenSaverActive();

  void CaptureDesktop(ScreenCallback pushScreen) override;
  void CaptureScreen(int index, const Host::Monitor& monitor, float scaleRatio,
                     ScreenCallback pushScreen, int quality);

  // The settings file "settings.json" of the application folder, read again at every call.
  void GetLocal(boost::property_tree::ptree& config);
  void SetLocal(const boost::property_tree::ptree& config);

  // Whether the process was started with a console of its own; needs no platform object.
  static bool IsConsoleApp();
  void ToggleConsole();

 private:
  ActivityInput m_input;  // owns the input thread
  DesktopCapture m_capture;
  std::unique_ptr<SettingsFile> m_settings;  // made once the application folder exists
};
