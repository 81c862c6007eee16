// The screen-content video source: the capturer hands it BGRx frames on its own thread; it
// converts what changed into a persistent I420 picture with libyuv and feeds a copy of that to
// the encoder of the peer session that sends it.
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
#include "TovrandRTC/Video/CapturedFrame.h"
#include "TovrandRTC/Video/I420Canvas.h"

namespace ombrel {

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
  // Touched by the capture thread only, but a restarted capture is another thread.
  std::mutex canvasMutex_;
  I420Canvas canvas_;
};

}  // namespace ombrel
