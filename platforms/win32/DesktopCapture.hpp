// The platform's desktop capture: every monitor scaled by one common ratio into a 24-bit
// bottom-up bitmap and handed to the capture thread's callback, nothing while a screen saver
// runs. W32Platform holds one and forwards CaptureDesktop to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Configuration.hpp"
#include "backend/Vantrell/Platform.hpp"

namespace Host {
class ScreenCapture;
struct Monitor;
}  // namespace Host

class DesktopCapture {
 public:
  using ScreenCallback = Vantrell::Platform::ScreenCallback;
  using ConfigurationSource = std::function<boost::property_tree::ptree()>;

  // `isScreenSaverActive` is the platform's screen-saver test; `configuration` gives
  // "screen.max_width", "screen.max_height" and "screen.quality". The display ($DISPLAY when
  // empty) is opened at the first capture.
  DesktopCapture(std::function<bool()> isScreenSaverActive,
                 ConfigurationSource configuration = &Vantrell::Configuration::Get,
                 const std::string& display = {});
  ~DesktopCapture();
  DesktopCapture(const DesktopCapture&) = delete;
  DesktopCapture& operator=(const DesktopCapture&) = delete;

  // Calls pushScreen once per monitor, in the display's order (primary first), before
  // returning. The capture thread's only. A monitor that cannot be grabbed is skipped with an
  // Error record; an exception from pushScreen ends the capture and reaches the caller.
  void CaptureDesktop(ScreenCallback pushScreen);

  // One monitor: its virtual-screen rectangle times scaleRatio, delivered as display `index`.
  void CaptureScreen(int index, const Host::Monitor& monitor, float scaleRatio,
                     ScreenCallback pushScreen, int quality);

 private:
  bool OpenDisplay();

  std::function<bool()> m_isScreenSaverActive;
  ConfigurationSource m_configuration;
  std::string m_display;
  std::unique_ptr<Host::ScreenCapture> m_capture;
};
