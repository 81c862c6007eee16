// Screen capture on X11: the displays are the RandR monitors (through X11DisplayList); a stream
// grabs its monitor's rectangle of the root window with MIT-SHM at the requested rate on its own
// thread, on its own connection. XDamage decides whether a frame is complete (the monitor
// changed since the last frame delivered), so an unchanged screen delivers nothing; the cursor is
// drawn in from XFixes, and a cursor move or shape change counts as a change.
// "Screen recording granted" means the display opens and offers MIT-SHM.
#pragma once

#include <atomic>
#include <string>

#include "Tovrand/Capture/DisplayCapture.h"

namespace ombrel {

class X11DisplayCapture final : public DisplayCapture {
 public:
  // An empty name means DISPLAY.
  explicit X11DisplayCapture(std::string displayName = {});

  [[nodiscard]] static bool permissionGranted(const std::string& displayName = {});

  [[nodiscard]] std::expected<std::vector<DisplayDescription>, CaptureError> shareableDisplays()
      override;
  [[nodiscard]] std::uint32_t mainDisplayId() override;
  [[nodiscard]] std::expected<std::unique_ptr<DisplayStream>, CaptureError> makeStream(
      const DisplayDescription& display, const StreamConfiguration& configuration, FrameSink sink,
      StoppedHandler onStopped) override;

  // Streams of this process whose capture thread runs (for tests and diagnostics).
  [[nodiscard]] static int runningStreams();

 private:
  std::string displayName_;
};

}  // namespace ombrel
