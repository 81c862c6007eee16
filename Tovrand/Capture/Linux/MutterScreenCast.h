// Screen capture on GNOME Wayland: the displays are mutter's monitors (MutterDisplayList); a
// stream starts a remote-desktop session of its own with a linked screen cast recording its
// monitor (cursor embedded, as the X11 path draws it in) and reads the PipeWire node with
// pipewiresrc into an appsink that keeps only the newest buffer. mutter sends a buffer only
// when its stage repainted that monitor, so an unchanged screen delivers nothing; the capture
// thread waits for buffers and hands them to the sink at most at the frame rate (FramePacer),
// always the newest. A still stage repaints nothing, yet every stream must begin with a
// picture: mutter records a stream's first buffer as soon as its format is negotiated, whether
// or not anything changed, so each new stream (one per session) starts with the current screen.
// The stream ends (changed, or gone with an error) when mutter reports its monitor moved,
// resized or unplugged, or closes the session.
// "Screen recording granted" means the session bus offers ScreenCast and RemoteDesktop.
#pragma once

#include "Tovrand/Capture/DisplayCapture.h"
#include "Tovrand/System/Linux/DBusBuses.h"

namespace ombrel {

class MutterScreenCast final : public DisplayCapture {
 public:
  // `bus` null: the session bus.
  explicit MutterScreenCast(DBusConnectionPtr bus = {});

  [[nodiscard]] static bool permissionGranted();

  [[nodiscard]] std::expected<std::vector<DisplayDescription>, CaptureError> shareableDisplays()
      override;
  [[nodiscard]] std::uint32_t mainDisplayId() override;
  [[nodiscard]] std::expected<std::unique_ptr<DisplayStream>, CaptureError> makeStream(
      const DisplayDescription& display, const StreamConfiguration& configuration, FrameSink sink,
      ChangedHandler onChanged, StoppedHandler onStopped) override;

  // Streams of this process whose capture thread runs (for tests and diagnostics).
  [[nodiscard]] static int runningStreams();

 private:
  DBusConnectionPtr bus_;
};

}  // namespace ombrel
