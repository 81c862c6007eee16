// The latest decoded frame of the remote video, copied off the decoder's streaming thread so the
// main thread can save it, and its PNG encoding (GStreamer's pngenc through the video library).
// store() may run on any thread; the other members are for the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "TovrandKit/Runtime/Base64.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

namespace ombrel::companion {

// I420, planes packed one after the other without row padding.
struct StillFrame {
  int width = 0;
  int height = 0;
  Bytes i420;
};

class FrameSnapshot {
 public:
  void store(const DecodedFrame& frame);
  [[nodiscard]] std::optional<StillFrame> latest() const;

 private:
  mutable std::mutex mutex_;
  std::optional<StillFrame> latest_;
};

// The PNG bytes of the frame; GStreamer must be initialised.
[[nodiscard]] std::expected<Bytes, std::string> encodePNG(const StillFrame& frame);
[[nodiscard]] std::expected<void, std::string> savePNG(const StillFrame& frame,
                                                       const std::filesystem::path& file);

}  // namespace ombrel::companion
