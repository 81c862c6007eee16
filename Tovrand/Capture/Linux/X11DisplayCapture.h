// Screen capture on X11: the displays are the RandR monitors (through X11DisplayList); a stream
// grabs its monitor's rectangle of the root window at the requested rate on its own thread, on
// its own connection: with MIT-SHM, or with plain XGetImage where the server cannot map the
// shared segment (a forwarded display, another IPC namespace). XDamage decides whether a frame
// is complete (the monitor changed since the last frame delivered), so an unchanged screen
// delivers nothing; the cursor is drawn in from XFixes, and a cursor move or shape change counts
// as a change. The stream re-reads its monitor on every RandR or root change and after a failed
// grab, and ends (changed, or gone with an error) when the monitor is no longer where it was.
// "Screen recording granted" means the display opens and offers MIT-SHM.
#pragma once

#include <atomic>
#include <string>

#include "Tovrand/Capture/DisplayCapture.h"
#include "Tovrand/Displays/Linux/X11Connection.h"

namespace ombrel {

struct X11CaptureOptions {
  // For tests: streams offer the server a segment it cannot see, so that the shared-memory
  // attach fails as it does on a forwarded display.
  bool hideSharedMemoryFromServer = false;
};

class X11DisplayCapture final : public DisplayCapture {
 public:
  // An empty name means DISPLAY.
  explicit X11DisplayCapture(std::string displayName = {}, X11CaptureOptions options = {});

  // Opens and closes a connection: for a one-off question.
  [[nodiscard]] static bool permissionGranted(const std::string& displayName = {});
  [[nodiscard]] static bool permissionGranted(Display* connection);

  [[nodiscard]] std::expected<std::vector<DisplayDescription>, CaptureError> shareableDisplays()
      override;
  [[nodiscard]] std::uint32_t mainDisplayId() override;
  [[nodiscard]] std::expected<std::unique_ptr<DisplayStream>, CaptureError> makeStream(
      const DisplayDescription& display, const StreamConfiguration& configuration, FrameSink sink,
      ChangedHandler onChanged, StoppedHandler onStopped) override;

  // Streams of this process whose capture thread runs (for tests and diagnostics).
  [[nodiscard]] static int runningStreams();
  // Streams of this process that grab without shared memory (for tests and diagnostics).
  [[nodiscard]] static int unsharedStreams();

 private:
  std::string displayName_;
  X11CaptureOptions options_;
};

}  // namespace ombrel
