// What every peer session shares: GStreamer, initialised once per process, the check that the
// elements a session needs are installed, and the making of screen-content video sources.
// Obtained through PeerSession::sharedFactory(); thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ombrel {

class VideoSource;

class PeerFactory {
 public:
  PeerFactory();

  // Empty when every element is present; otherwise the missing element names.
  [[nodiscard]] const std::vector<std::string>& missingElements() const { return missing_; }
  [[nodiscard]] bool usable() const { return missing_.empty(); }

  [[nodiscard]] std::shared_ptr<VideoSource> makeScreenVideoSource() const;

  // The codec names this stack can send, in its own order.
  [[nodiscard]] std::vector<std::string> videoSenderCodecs() const;

 private:
  std::vector<std::string> missing_;
};

}  // namespace ombrel
