// The screen-content video source: the capturer hands it BGRx frames on its own thread; it
// converts them to I420 with libyuv and feeds the encoder of the peer session that sends it.
// Created by the peer factory, shared by the capturer (producer) and one peer session (sender).
// Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "TovrandRTC/Gst/GstRef.h"

namespace ombrel {

struct CapturedFrame {
  const std::uint8_t* bgrx = nullptr;  // 32-bit B, G, R, unused, row after row
  std::int32_t stride = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t timestampNs = 0;
};

class VideoSource {
 public:
  VideoSource();
  ~VideoSource();
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  void pushFrame(const CapturedFrame& frame);
  // Sends the newest frame again. An unchanged screen delivers no frames, so a receiver that
  // joins late or asks for a key frame would otherwise see nothing until something moves.
  void repeatLastFrame();

  [[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> lastSize() const;
  [[nodiscard]] std::uint64_t framesPushed() const;

  // For the peer session that sends this source.
  void attach(GstElement* appsrc);
  void detach(const GstElement* appsrc);
  void setFrameRate(std::int32_t fps);
  [[nodiscard]] std::int32_t frameRate() const;

 private:
  [[nodiscard]] gst::CapsPtr capsLocked() const;
  void deliver(GstBuffer* buffer, bool repeat);

  mutable std::mutex mutex_;
  gst::GstRef<GstElement> appsrc_;
  GstBufferPool* pool_ = nullptr;
  GstVideoInfo info_{};
  bool haveInfo_ = false;
  bool capsChanged_ = false;
  gst::BufferPtr last_;
  std::int32_t frameRate_ = 30;
  std::uint64_t framesPushed_ = 0;
};

}  // namespace ombrel
