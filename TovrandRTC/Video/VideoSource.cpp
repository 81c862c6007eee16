/*
 * Turns captured BGRx frames into pooled I420 buffers and pushes them to the attached appsrc.
 * `pushFrame` sets up format and pool when the size changes, converts through the canvas and ends
 * in `deliver`, which `repeatLastFrame` also uses with the buffer kept from before. Two locks
 * divide the state: `mutex_` guards format, pool, appsrc and counters, and `canvasMutex_` the
 * picture, so the slow conversion does not hold up the other calls. New caps wait behind
 * `capsChanged_` until a buffer goes out.
 */
#include "TovrandRTC/Video/VideoSource.h"

#include <gst/app/gstappsrc.h>

#include "TovrandRTC/Video/FrameTiming.h"

namespace ombrel {

namespace {

void releasePool(GstBufferPool* pool) {
  if (!pool) return;
  // Buffers still in use elsewhere are freed when they come back to an inactive pool.
  gst_buffer_pool_set_active(pool, FALSE);
  gst_object_unref(pool);
}

}  // namespace

// Buffer pools need GStreamer's types; a source may exist before any peer session.
VideoSource::VideoSource() {
  gst_init(nullptr, nullptr);
}

VideoSource::~VideoSource() {
  releasePool(pool_);
}

// Reads `info_` and `frameRate_`, so the caller must hold `mutex_`. A rate of zero or less becomes
// 0/1, which caps read as a variable frame rate.
gst::CapsPtr VideoSource::capsLocked() const {
  GstVideoInfo info = info_;
  info.fps_n = frameRate_ > 0 ? frameRate_ : 0;
  info.fps_d = 1;
  return gst::CapsPtr(gst_video_info_to_caps(&info));
}

void VideoSource::pushFrame(const CapturedFrame& frame) {
  if (!frame.bgrx || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4) {
    return;
  }
  GstBufferPool* pool = nullptr;
  GstVideoInfo info;
  {
    std::lock_guard lock(mutex_);
    if (!haveInfo_ || GST_VIDEO_INFO_WIDTH(&info_) != frame.width ||
        GST_VIDEO_INFO_HEIGHT(&info_) != frame.height) {
      gst_video_info_set_format(&info_, GST_VIDEO_FORMAT_I420, static_cast<guint>(frame.width),
                                static_cast<guint>(frame.height));
      // libyuv's ARGB to I420 is BT.601 limited range.
      gst_video_colorimetry_from_string(&info_.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
      haveInfo_ = true;
      capsChanged_ = true;
      releasePool(pool_);
      pool_ = gst_video_buffer_pool_new();
      auto caps = capsLocked();
      auto* config = gst_buffer_pool_get_config(pool_);
      // No minimum and no maximum: the pool grows as needed, so acquiring does not wait for the
      // encoder to give a buffer back.
      gst_buffer_pool_config_set_params(config, caps.get(), static_cast<guint>(info_.size), 0, 0);
      gst_buffer_pool_set_config(pool_, config);
      gst_buffer_pool_set_active(pool_, TRUE);
    }
    // An own reference and a copy of the format let the rest run unlocked, even if another call
    // replaces the pool meanwhile.
    pool = GST_BUFFER_POOL(gst_object_ref(pool_));
    info = info_;
  }

  GstBuffer* buffer = nullptr;
  bool acquired = gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr) == GST_FLOW_OK;
  gst_object_unref(pool);
  if (!acquired) return;
  const auto convertStart = FrameTiming::now();
  GstVideoFrame out;
  if (!gst_video_frame_map(&out, &info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return;
  }
  {
    std::lock_guard lock(canvasMutex_);
    canvas_.update(frame);
    // The encoder may still be reading this buffer when the next frame alters the canvas, hence a
    // copy, made row by row because the strides can differ.
    canvas_.copyTo(static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0)),
                   GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0),
                   static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 1)),
                   GST_VIDEO_FRAME_PLANE_STRIDE(&out, 1),
                   static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 2)),
                   GST_VIDEO_FRAME_PLANE_STRIDE(&out, 2));
  }
  gst_video_frame_unmap(&out);
  auto& timing = FrameTiming::process();
  timing.record(FrameStage::convert, FrameTiming::now() - convertStart);
  if (frame.timestampNs > 0) FrameTiming::tagGrabTime(buffer, frame.timestampNs);
  deliver(buffer, false);
}

void VideoSource::repeatLastFrame() {
  GstBuffer* buffer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!last_) return;
    // `deliver` uses up one reference, so the kept buffer needs another.
    buffer = gst_buffer_ref(last_.get());
  }
  deliver(buffer, true);
}

void VideoSource::deliver(GstBuffer* buffer, bool repeat) {
  gst::GstRef<GstElement> appsrc;
  gst::CapsPtr caps;
  {
    std::lock_guard lock(mutex_);
    if (!repeat) {
      // Kept even with no appsrc attached, so that a later `repeatLastFrame` has something to
      // send.
      last_.reset(gst_buffer_ref(buffer));
      ++framesPushed_;
    }
    appsrc = appsrc_;
    // The flag is cleared only when there is an appsrc to take the caps; otherwise the change
    // stays pending.
    if (appsrc && capsChanged_) {
      caps = capsLocked();
      capsChanged_ = false;
    }
  }
  if (!appsrc) {
    gst_buffer_unref(buffer);
    return;
  }
  // Caps go ahead of the buffer they describe.
  if (caps) gst_app_src_set_caps(GST_APP_SRC(appsrc.get()), caps.get());
  // A shared buffer gets its own time stamp from appsrc on a shallow copy.
  gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer);
}

std::optional<std::pair<std::int32_t, std::int32_t>> VideoSource::lastSize() const {
  std::lock_guard lock(mutex_);
  if (!haveInfo_) return std::nullopt;
  return std::pair{static_cast<std::int32_t>(GST_VIDEO_INFO_WIDTH(&info_)),
                   static_cast<std::int32_t>(GST_VIDEO_INFO_HEIGHT(&info_))};
}

std::uint64_t VideoSource::framesPushed() const {
  std::lock_guard lock(mutex_);
  return framesPushed_;
}

void VideoSource::attach(GstElement* appsrc) {
  std::lock_guard lock(mutex_);
  appsrc_ = gst::GstRef<GstElement>::retain(appsrc);
  // A new appsrc has not had the caps yet. Before the first frame there are none to send, and
  // `pushFrame` raises the flag itself.
  capsChanged_ = haveInfo_;
}

void VideoSource::detach(const GstElement* appsrc) {
  std::lock_guard lock(mutex_);
  // A late detach from an earlier session must not remove the appsrc that has replaced it.
  if (appsrc_.get() == appsrc) appsrc_.reset();
}

void VideoSource::setFrameRate(std::int32_t fps) {
  std::lock_guard lock(mutex_);
  if (fps == frameRate_) return;
  frameRate_ = fps;
  capsChanged_ = haveInfo_;
}

std::int32_t VideoSource::frameRate() const {
  std::lock_guard lock(mutex_);
  return frameRate_;
}

}  // namespace ombrel
