// What the screen capturer needs from the window system: the displays that may be captured, and
// a stream that grabs one of them at a fixed size and rate and hands each complete frame (one
// that differs from the last frame delivered) to a sink on its own capture thread.
// The X11 implementation is in Linux/; tests may bring their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tovrand/Displays/DisplayList.h"
#include "TovrandRTC/Video/VideoSource.h"

namespace ombrel {

struct CaptureError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  bool operator==(const CaptureError&) const = default;
};

struct StreamConfiguration {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t frameRate = 30;
  bool showsCursor = true;
};

// A prepared capture of one display. start() begins delivering frames; stop() ends it and
// returns once the capture thread has finished, so no frame arrives after it.
class DisplayStream {
 public:
  virtual ~DisplayStream() = default;
  [[nodiscard]] virtual std::expected<void, CaptureError> start() = 0;
  virtual void stop() = 0;
};

class DisplayCapture {
 public:
  using FrameSink = std::function<void(const CapturedFrame&)>;
  // Called once, on the capture thread, when the display moved or changed size under a running
  // stream: the stream delivers no more frames, and a new one must capture the display where it
  // is now.
  using ChangedHandler = std::function<void()>;
  // Called once, on the capture thread, when a running stream ends by itself with an error.
  using StoppedHandler = std::function<void(const CaptureError&)>;

  virtual ~DisplayCapture() = default;

  // The displays that can be captured now; an error when capture is not possible at all (no
  // display connection, no shared-memory grabs).
  [[nodiscard]] virtual std::expected<std::vector<DisplayDescription>, CaptureError>
  shareableDisplays() = 0;
  // The id of the main display, or 0 when there is none.
  [[nodiscard]] virtual std::uint32_t mainDisplayId() = 0;

  [[nodiscard]] virtual std::expected<std::unique_ptr<DisplayStream>, CaptureError> makeStream(
      const DisplayDescription& display, const StreamConfiguration& configuration, FrameSink sink,
      ChangedHandler onChanged, StoppedHandler onStopped) = 0;
};

}  // namespace ombrel
