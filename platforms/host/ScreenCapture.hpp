// Capture of one monitor of the X display, scaled into a 24-bit bottom-up BGR picture whose
// rows are padded to 4 bytes, the layout the JPEG encoder reads in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platforms/host/Monitors.hpp"

namespace Host {

// Pixels owned by the ScreenCapture that made them, valid until its next call.
struct CapturedImage {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int pitch = 0;  // bytes from one row to the next in memory
};

// The unscaled pixels of one grab: 4 bytes a pixel (blue, green, red, unused), top row first.
struct GrabbedFrame {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int pitch = 0;
};

// One connection to the display for the capturing thread. The shared-memory segment and the
// scaled picture are kept from one capture to the next, growing only when a larger monitor
// needs it, until Release gives them back.
class ScreenCapture {
 public:
  // Connects to `displayName` ($DISPLAY when empty); throws Host::DisplayError.
  explicit ScreenCapture(const std::string& displayName = {});
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  std::vector<Monitor> Monitors() const;

  // Copies `monitor` scaled to width x height. Nothing (and an Error record) when the server
  // refuses the grab or a size is not positive.
  std::optional<CapturedImage> Capture(const Monitor& monitor, int width, int height);

  // The grab alone, unscaled.
  std::optional<GrabbedFrame> Grab(const Monitor& monitor);

  // Gives back the shared-memory segment (detached on both sides) and the images of the
  // grab; the next capture takes them again. The grab's pixels handed out are invalid, a
  // scaled picture stays valid.
  void ReleaseGrab();
  // As ReleaseGrab, and gives back the scaled picture too.
  void Release();

  // Whether grabs go through shared memory (false: plain image requests).
  bool UsesSharedMemory() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Host
