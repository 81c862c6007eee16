#include "TovrandRTC/Video/EncoderBypass.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

#include "TovrandRTC/Gst/Boxed.h"
#include "TovrandRTC/Gst/GstRef.h"
#include "TovrandRTC/Video/FrameTiming.h"

namespace ombrel {
namespace {

// A raw macroblock: 256 luma and 128 chroma samples.
constexpr std::int64_t kRawMacroblockBits = 384 * 8;

void copyPlane(std::vector<std::uint8_t>& to, const std::uint8_t* from, std::int32_t stride,
               std::int32_t width, std::int32_t height) {
  to.resize(static_cast<std::size_t>(width) * height);
  for (std::int32_t row = 0; row < height; ++row) {
    std::memcpy(to.data() + static_cast<std::size_t>(row) * width,
                from + static_cast<std::ptrdiff_t>(row) * stride, static_cast<std::size_t>(width));
  }
}

void copyBlock(std::vector<std::uint8_t>& to, std::int32_t toWidth, const std::uint8_t* from,
               std::int32_t stride, std::int32_t x, std::int32_t y, std::int32_t w,
               std::int32_t h) {
  for (std::int32_t row = y; row < y + h; ++row) {
    std::memcpy(to.data() + static_cast<std::size_t>(row) * toWidth + x,
                from + static_cast<std::ptrdiff_t>(row) * stride + x, static_cast<std::size_t>(w));
  }
}

I420View viewOf(const GstVideoFrame& frame) {
  auto* f = const_cast<GstVideoFrame*>(&frame);
  return {GST_VIDEO_FRAME_WIDTH(f),
          GST_VIDEO_FRAME_HEIGHT(f),
          static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 0)),
          static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 1)),
          static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 2)),
          GST_VIDEO_FRAME_PLANE_STRIDE(f, 0),
          GST_VIDEO_FRAME_PLANE_STRIDE(f, 1),
          GST_VIDEO_FRAME_PLANE_STRIDE(f, 2)};
}

}  // namespace

EncoderBypass::EncoderBypass(GstElement* encoder) : encoder_(encoder) {}

std::shared_ptr<EncoderBypass> EncoderBypass::attach(GstElement* encoder) {
  auto self = std::shared_ptr<EncoderBypass>(new EncoderBypass(encoder));
  gst::GstRef<GstPad> sink =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(encoder, "sink"));
  gst::GstRef<GstPad> src = gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(encoder, "src"));
  if (!sink || !src) return self;
  gst::addProbe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, [self](GstPad* pad, GstPadProbeInfo* info) {
    return self->onInput(pad, GST_PAD_PROBE_INFO_BUFFER(info));
  });
  // Ahead of the session's own watch, which sends the last picture again for the key frame.
  gst::addProbe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                [self](GstPad*, GstPadProbeInfo* info) {
                  auto* event = GST_PAD_PROBE_INFO_EVENT(info);
                  if (event && gst_video_event_is_force_key_unit(event)) self->keyFrameRequested();
                  return GST_PAD_PROBE_OK;
                });
  gst::addProbe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, [self](GstPad*, GstPadProbeInfo* info) {
    self->onOutput(GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
  });
  return self;
}

void EncoderBypass::onOutput(GstBuffer* buffer) {
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // The encoder moves its output's times (far enough that no decoding time is negative):
  // written pictures go out on the same line.
  if (!pushing_ && GST_BUFFER_PTS_IS_VALID(buffer) && GST_CLOCK_TIME_IS_VALID(encodedPts_)) {
    ptsOffset_ =
        static_cast<std::int64_t>(GST_BUFFER_PTS(buffer)) - static_cast<std::int64_t>(encodedPts_);
  }
  stream_.observe({map.data, map.size});
  gst_buffer_unmap(buffer, &map);
}

GstPadProbeReturn EncoderBypass::onInput(GstPad* pad, GstBuffer* buffer) {
  if (!buffer) return GST_PAD_PROBE_OK;
  gst::CapsPtr caps(gst_pad_get_current_caps(pad));
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps.get()) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420) {
    return GST_PAD_PROBE_OK;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const auto picture = viewOf(frame);
  const std::int32_t fps =
      GST_VIDEO_INFO_FPS_N(&info) > 0 && GST_VIDEO_INFO_FPS_D(&info) > 0
          ? std::max(1, GST_VIDEO_INFO_FPS_N(&info) / GST_VIDEO_INFO_FPS_D(&info))
          : 30;
  const bool written = writePast(buffer, picture, fps);
  gst_video_frame_unmap(&frame);
  if (written) return GST_PAD_PROBE_DROP;
  encodedInput_.reset(gst_buffer_ref(buffer));
  encodedPts_ = GST_BUFFER_PTS(buffer);
  encodedInfo_ = info;
  patched_ = false;
  if (std::exchange(encoderStale_, false)) {
    // The receiver refers to a written picture, not to the encoder's last: start afresh.
    gst_pad_send_event(
        pad, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                           GST_CLOCK_TIME_NONE, TRUE, 0));
  }
  return GST_PAD_PROBE_OK;
}

bool EncoderBypass::shown(I420View& view, GstVideoFrame& mapped) {
  if (patched_) {
    view = {patchedWidth_,    patchedHeight_, patchedY_.data(),        patchedU_.data(),
            patchedV_.data(), patchedWidth_,  (patchedWidth_ + 1) / 2, (patchedWidth_ + 1) / 2};
    return true;
  }
  if (!encodedInput_ ||
      !gst_video_frame_map(&mapped, &encodedInfo_, encodedInput_.get(), GST_MAP_READ)) {
    return false;
  }
  view = viewOf(mapped);
  return true;
}

void EncoderBypass::ownShownCopy() {
  if (patched_) return;
  GstVideoFrame mapped;
  I420View view;
  if (!shown(view, mapped)) return;
  const auto widthC = (view.width + 1) / 2, heightC = (view.height + 1) / 2;
  copyPlane(patchedY_, view.y, view.strideY, view.width, view.height);
  copyPlane(patchedU_, view.u, view.strideU, widthC, heightC);
  copyPlane(patchedV_, view.v, view.strideV, widthC, heightC);
  patchedWidth_ = view.width;
  patchedHeight_ = view.height;
  gst_video_frame_unmap(&mapped);
  patched_ = true;
  encodedInput_.reset();
}

bool EncoderBypass::writePast(GstBuffer* buffer, const I420View& picture, std::int32_t fps) {
  const auto now = FrameTiming::now();
  if (!encodedInput_ && !patched_) {
    // The first picture, or the first after a size change: all of it is new.
    lastLargeNs_ = now;
    return false;
  }
  if (keyFrameRequested_.exchange(false)) return false;
  const auto params = stream_.params();
  const auto last = stream_.lastFrameNum();
  if (!params || !last ||
      params->widthMbs != static_cast<std::uint32_t>((picture.width + 15) / 16) ||
      params->heightMbs != static_cast<std::uint32_t>((picture.height + 15) / 16)) {
    lastLargeNs_ = now;
    return false;
  }
  guint kbps = 0;
  g_object_get(encoder_, "bitrate", &kbps, nullptr);
  // Raw blocks are large: no more of them than the bitrate carries at the frame rate.
  const auto affordable =
      static_cast<std::size_t>(std::int64_t{kbps} * 1000 / (kRawMacroblockBits * fps));
  GstVideoFrame mapped;
  I420View before;
  if (!shown(before, mapped)) return false;
  const auto changed = H264SkipFrame::changedMacroblocks(before, picture, affordable);
  if (!patched_) gst_video_frame_unmap(&mapped);
  const auto count = static_cast<std::size_t>(std::count(changed.begin(), changed.end(), true));
  if (before.width != picture.width || before.height != picture.height || count > affordable) {
    lastLargeNs_ = now;
    return false;
  }
  if (now - lastLargeNs_ < kSettleNs) return false;

  ownShownCopy();
  const auto frameNum = (*last + 1) % (1U << params->log2MaxFrameNum);
  auto bytes = H264SkipFrame::write(*params, frameNum, picture, changed);
  stream_.wrote(frameNum);
  encoderStale_ = true;
  const auto widthMbs = static_cast<std::int32_t>(params->widthMbs);
  const auto widthC = (picture.width + 1) / 2, heightC = (picture.height + 1) / 2;
  for (std::size_t mb = 0; mb < changed.size(); ++mb) {
    if (!changed[mb]) continue;
    const auto x = static_cast<std::int32_t>(mb % widthMbs) * 16;
    const auto y = static_cast<std::int32_t>(mb / widthMbs) * 16;
    copyBlock(patchedY_, picture.width, picture.y, picture.strideY, x, y,
              std::min(16, picture.width - x), std::min(16, picture.height - y));
    copyBlock(patchedU_, widthC, picture.u, picture.strideU, x / 2, y / 2,
              std::min(8, widthC - x / 2), std::min(8, heightC - y / 2));
    copyBlock(patchedV_, widthC, picture.v, picture.strideV, x / 2, y / 2,
              std::min(8, widthC - x / 2), std::min(8, heightC - y / 2));
  }

  const auto size = bytes.size();
  using Bytes = std::vector<std::uint8_t>;
  gpointer storage = gst::Boxed<Bytes>::box(std::move(bytes));
  GstBuffer* out =
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, gst::Boxed<Bytes>::of(storage).data(),
                                  size, 0, size, storage, gst::Boxed<Bytes>::destroy);
  gst_buffer_copy_into(out, buffer, GST_BUFFER_COPY_METADATA, 0, size);
  GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_MARKER);  // the whole picture
  GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_DISCONT);
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    GST_BUFFER_PTS(out) =
        static_cast<GstClockTime>(static_cast<std::int64_t>(GST_BUFFER_PTS(buffer)) + ptsOffset_);
  }
  GST_BUFFER_DTS(out) = GST_BUFFER_PTS(out);
  ++written_;
  gst::GstRef<GstPad> src = gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(encoder_, "src"));
  pushing_ = true;
  if (src) gst_pad_push(src.get(), out);
  pushing_ = false;
  return true;
}

}  // namespace ombrel
