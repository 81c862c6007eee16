/*
 * Takes the source pads that webrtc adds and turns the video on them into I420 pictures for a
 * RemoteVideoTrack. attach only connects the first handler; the rest is built as signals arrive:
 * onWebrtcPad puts a decodebin behind the pad, onDecodeElement tunes the elements decodebin picks,
 * and onDecodedPad ends the chain with videoconvert and an appsink. From then on onDecodedSample
 * hands over one picture per sample. The handlers share no mutable state here, as each has its own
 * boxed copy of what it needs.
 */
#include "TovrandRTC/Video/RemoteVideoDecoder.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cstdint>
#include <utility>

#include "TovrandRTC/Gst/Boxed.h"
#include "TovrandRTC/Gst/GstRef.h"
#include "TovrandRTC/Video/FrameTiming.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

namespace ombrel::RemoteVideoDecoder {

namespace {

// Copied into a box for each signal connection. The copy keeps the track alive, while the pipeline
// is a plain pointer: a counted one held by a handler on the pipeline's own elements would form a
// cycle.
struct Decoder {
  std::shared_ptr<RemoteVideoTrack> track;
  GstElement* pipeline;  // owns the elements added here
  RemoteVideoDecoder::Options options;
};

void onDecodeElement(GstBin*, GstBin*, GstElement* element, gpointer data) {
  const auto& decoder = gst::Boxed<Decoder>::of(data);
  // Elements of many kinds pass through here, so properties are looked up on the class first;
  // setting one that doesn't exist makes GLib warn.
  auto* type = G_OBJECT_GET_CLASS(element);
  // A depayloader that finds data missing asks the sender for a key frame (PLI).
  if (decoder.options.requestKeyFrames && g_object_class_find_property(type, "request-keyframe")) {
    g_object_set(element, "request-keyframe", TRUE, nullptr);
  }
  // With pictureThreads at 0 or below, the decoder keeps its own threading defaults.
  if (decoder.options.pictureThreads > 0 && g_object_class_find_property(type, "thread-type") &&
      g_object_class_find_property(type, "max-threads")) {
    gst_util_set_object_arg(G_OBJECT(element), "thread-type", "frame");
    g_object_set(element, "max-threads", decoder.options.pictureThreads, nullptr);
  }
}

GstFlowReturn onDecodedSample(GstAppSink* sink, gpointer data) {
  GstSample* raw = gst_app_sink_pull_sample(sink);
  // A null sample means end of stream or a sink that has been stopped.
  if (!raw) return GST_FLOW_EOS;
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(raw);
  GstBuffer* buffer = gst_sample_get_buffer(raw);
  GstVideoFrame frame;
  // The order matters: mapping needs the info that parsing the caps fills in. A sample that fails
  // any step is dropped, and the stream goes on.
  if (caps && buffer && gst_video_info_from_caps(&info, caps) &&
      gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
    DecodedFrame out;
    out.width = GST_VIDEO_FRAME_WIDTH(&frame);
    out.height = GST_VIDEO_FRAME_HEIGHT(&frame);
    out.y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    out.u = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1));
    out.v = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2));
    out.strideY = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    out.strideU = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1);
    out.strideV = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2);
    // The plane pointers hold only until the unmap below, so deliver must be finished with them
    // when it returns.
    gst::Boxed<std::shared_ptr<RemoteVideoTrack>>::of(data)->deliver(out);
    gst_video_frame_unmap(&frame);
  }
  // Caps and buffer are borrowed from the sample, so it is released last.
  gst_sample_unref(raw);
  return GST_FLOW_OK;
}

void onDecodedPad(GstElement*, GstPad* pad, gpointer data) {
  const auto& decoder = gst::Boxed<Decoder>::of(data);
  gst::CapsPtr caps(gst_pad_get_current_caps(pad));
  // Pads without caps yet, or with something other than video such as audio, get no sink.
  if (!caps ||
      !g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)), "video/")) {
    return;
  }
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!convert || !sink) return;
  // These caps make videoconvert produce I420, which is why onDecodedSample can take planes 0, 1
  // and 2 as Y, U and V. With sync off, pictures are handed on as they arrive, not at their clock
  // time.
  gst::CapsPtr i420(gst_caps_from_string("video/x-raw,format=I420"));
  g_object_set(sink, "sync", FALSE, "caps", i420.get(), nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onDecodedSample;
  using Track = std::shared_ptr<RemoteVideoTrack>;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, gst::Boxed<Track>::box(decoder.track),
                             gst::Boxed<Track>::destroy);
  // Elements must share a parent before they can be linked, and the bin takes ownership of both.
  gst_bin_add_many(GST_BIN(decoder.pipeline), convert, sink, nullptr);
  gst_element_link(convert, sink);
  // The pipeline is already past its own state change, so late elements must be brought to its
  // state by hand. The decoded pad is linked last, so that no data reaches an element that hasn't
  // started.
  gst_element_sync_state_with_parent(convert);
  gst_element_sync_state_with_parent(sink);
  gst::GstRef<GstPad> sinkPad =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(convert, "sink"));
  FrameTiming::process().watchDecoderOutput(pad);
  gst_pad_link(pad, sinkPad.get());
}

void onWebrtcPad(GstElement*, GstPad* pad, gpointer data) {
  const auto& decoder = gst::Boxed<Decoder>::of(data);
  // webrtc also announces sink pads, which carry outgoing media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  if (!decodebin) return;
  // Both handlers are connected before decodebin starts, so that no inner element or pad is
  // missed. Each gets its own box, because each connection frees the one it holds.
  g_signal_connect_data(decodebin, "deep-element-added", G_CALLBACK(onDecodeElement),
                        gst::Boxed<Decoder>::box(decoder), gst::Boxed<Decoder>::destroyClosure,
                        GConnectFlags{});
  g_signal_connect_data(decodebin, "pad-added", G_CALLBACK(onDecodedPad),
                        gst::Boxed<Decoder>::box(decoder), gst::Boxed<Decoder>::destroyClosure,
                        GConnectFlags{});
  gst_bin_add(GST_BIN(decoder.pipeline), decodebin);
  gst_element_sync_state_with_parent(decodebin);
  FrameTiming::process().watchDecoderInput(pad);
  gst::GstRef<GstPad> sinkPad =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(decodebin, "sink"));
  gst_pad_link(pad, sinkPad.get());
}

}  // namespace

void attach(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<RemoteVideoTrack> track,
            Options options) {
  // Pads added before this call are not seen, so attach has to come before media is negotiated.
  // The pipeline must outlive the connection.
  g_signal_connect_data(webrtc, "pad-added", G_CALLBACK(onWebrtcPad),
                        gst::Boxed<Decoder>::box({std::move(track), pipeline, options}),
                        gst::Boxed<Decoder>::destroyClosure, GConnectFlags{});
}

}  // namespace ombrel::RemoteVideoDecoder
