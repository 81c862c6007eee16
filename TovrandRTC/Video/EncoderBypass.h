// Sends small changes of a quiet screen past the video encoder: once nothing large has changed
// for a while, a picture whose changed macroblocks fit the bitrate goes out as an H.264 picture
// written here (changed blocks raw, the rest skipped) instead of a whole-picture encode, which
// costs milliseconds even for a blinking caret or a moving pointer. The encoder's own reference
// is then stale, so the next picture it encodes is a key frame. Lives on the sending pipeline:
// its pad probes on the encoder run on the streaming thread; the owner (the peer session) keeps
// it alive with them.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "TovrandRTC/Gst/GstRef.h"
#include "TovrandRTC/Video/H264SkipFrame.h"

namespace ombrel {

class EncoderBypass {
 public:
  // Large changes keep pictures going to the encoder until the screen has been free of them this
  // long: a busy screen is encoded as before, and key frames stay rare.
  static constexpr std::int64_t kSettleNs = 1'000'000'000;

  // Watches `encoder` (H.264 in Annex B access units, I420 in).
  static std::shared_ptr<EncoderBypass> attach(GstElement* encoder);

  [[nodiscard]] std::uint64_t picturesWritten() const { return written_.load(); }

 private:
  explicit EncoderBypass(GstElement* encoder);

  // The receiver asked for a key frame: the next picture goes to the encoder.
  void keyFrameRequested() { keyFrameRequested_ = true; }

  GstPadProbeReturn onInput(GstPad* pad, GstBuffer* buffer);
  void onOutput(GstBuffer* buffer);
  // Whether `picture` goes out written here; pushes it when it does.
  bool writePast(GstBuffer* buffer, const I420View& picture, std::int32_t fps);
  // What the receiver shows, as the source had it: the last encoded input (held, not copied),
  // or a copy patched with the written blocks.
  [[nodiscard]] bool shown(I420View& view, GstVideoFrame& mapped);
  void ownShownCopy();

  GstElement* encoder_;  // not owned: the probes go with it
  H264StreamState stream_;
  gst::BufferPtr encodedInput_;
  GstVideoInfo encodedInfo_{};
  bool patched_ = false;
  std::int32_t patchedWidth_ = 0;
  std::int32_t patchedHeight_ = 0;
  std::vector<std::uint8_t> patchedY_, patchedU_, patchedV_;
  GstClockTime encodedPts_ = GST_CLOCK_TIME_NONE;
  std::int64_t ptsOffset_ = 0;
  bool pushing_ = false;
  bool encoderStale_ = false;
  std::int64_t lastLargeNs_ = 0;
  std::atomic<bool> keyFrameRequested_{false};
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace ombrel
