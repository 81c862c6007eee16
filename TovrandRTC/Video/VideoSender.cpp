#include "TovrandRTC/Video/VideoSender.h"

#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandRTC/Gst/Boxed.h"
#include "TovrandRTC/Peer/RTCConfig.h"
#include "TovrandRTC/Peer/WebrtcStats.h"
#include "TovrandRTC/Video/EncoderBypass.h"
#include "TovrandRTC/Video/FrameTiming.h"
#include "TovrandRTC/Video/PlayoutDelayExtension.h"
#include "TovrandRTC/Video/QuietScreen.h"
#include "TovrandRTC/Video/VideoSource.h"

namespace ombrel {

namespace {

const Logger& log() {
  static const Logger logger{"rtc"};
  return logger;
}

// Receiver feedback moves the bitrate once a second: the NACK counts change with every loss,
// receiver reports arrive every few seconds.
constexpr auto kStatsInterval = std::chrono::seconds(1);

}  // namespace

// What the encoder's probes and webrtcbin's statistics replies report from their threads is
// posted to the main queue; once the sender is closed or gone it is dropped.
struct VideoSender::Link {
  std::weak_ptr<VideoSender> sender;
  MainQueue* queue;

  template <typename F>
  void post(F f) const {
    queue->post([weak = sender, f = std::move(f)]() mutable {
      if (auto s = weak.lock(); s && !s->closed_) f(*s);
    });
  }
};

VideoSender::VideoSender(CreateKey, MainQueue& queue, GstElement* webrtc,
                         std::shared_ptr<VideoSource> source, const Settings& settings)
    : queue_(queue), webrtc_(webrtc), source_(std::move(source)), settings_(settings) {}

VideoSender::~VideoSender() = default;

std::shared_ptr<VideoSender> VideoSender::create(MainQueue& queue, GstElement* pipeline,
                                                 GstElement* webrtc,
                                                 std::shared_ptr<VideoSource> source,
                                                 const Settings& settings) {
  auto make = [](const char* name) { return gst_element_factory_make(name, nullptr); };
  GstElement* appsrc = make("appsrc");
  GstElement* encoder = make("x264enc");
  GstElement* h264caps = make("capsfilter");
  GstElement* payloader = make("rtph264pay");
  GstElement* rtpcaps = make("capsfilter");
  if (!appsrc || !encoder || !h264caps || !payloader || !rtpcaps) {
    for (auto* e : {appsrc, encoder, h264caps, payloader, rtpcaps}) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    return nullptr;
  }
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block",
               FALSE, "max-buffers", guint64{2}, nullptr);
  gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
  // Quality-driven with the bitrate as a ceiling: an unchanging screen costs nothing.
  gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
  // Each frame is cut into slices encoded side by side: a frame's delay is its slice's, not the
  // whole picture's. Beyond four threads the slices cost more bits than they save time.
  const auto cores = std::thread::hardware_concurrency();
  g_object_set(encoder, "sliced-threads", TRUE, "threads", guint(std::clamp(cores, 1U, 4U)),
               nullptr);
  if (settings.intraRefresh) {
    // A requested key frame becomes a wave of intra blocks sweeping the picture in a second.
    g_object_set(encoder, "intra-refresh", TRUE, "key-int-max",
                 guint(std::clamp<std::int64_t>(settings.frameRate, 1, 1000)), nullptr);
  } else {
    g_object_set(encoder, "key-int-max", guint{0}, nullptr);
  }
  gst::CapsPtr h264(gst_caps_from_string(
      "video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"));
  g_object_set(h264caps, "caps", h264.get(), nullptr);
  const guint ssrc = g_random_int();
  g_object_set(payloader, "pt", guint(settings.payloadType), "config-interval", -1, "ssrc", ssrc,
               nullptr);
  gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  gst::CapsPtr rtp(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                       "encoding-name", G_TYPE_STRING, "H264", "payload",
                                       G_TYPE_INT, settings.payloadType, "clock-rate", G_TYPE_INT,
                                       90000, "ssrc", G_TYPE_UINT, ssrc, nullptr));
  // The extension goes into the caps as well: webrtcbin answers only the offered extensions
  // that the transceiver's codec preferences carry, under the offer's id.
  const auto extmap = settings.playoutDelayId ? "extmap-" + std::to_string(*settings.playoutDelayId)
                                              : std::string();
  if (settings.playoutDelayId) {
    auto extension = PlayoutDelayExtension::create(*settings.playoutDelayId);
    g_signal_emit_by_name(payloader, "add-extension", extension.get());
    gst_caps_set_simple(rtp.get(), extmap.c_str(), G_TYPE_STRING, PlayoutDelayExtension::kUri,
                        nullptr);
  }
  g_object_set(rtpcaps, "caps", rtp.get(), nullptr);

  gst_bin_add_many(GST_BIN(pipeline), appsrc, encoder, h264caps, payloader, rtpcaps, nullptr);
  if (!gst_element_link_many(appsrc, encoder, h264caps, payloader, rtpcaps, nullptr))
    return nullptr;
  FrameTiming::process().watchSender(encoder, payloader);
  auto bypass = EncoderBypass::attach(encoder);

  gst::GstRef<GstPad> sink =
      gst::GstRef<GstPad>::adopt(gst_element_request_pad_simple(webrtc, "sink_%u"));
  if (!sink) return nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid")) {
    g_object_set(sink.get(), "msid", "screen", nullptr);
  }
  gst::GstRef<GstPad> src = gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(rtpcaps, "src"));
  if (gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK) return nullptr;

  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
  auto transceiverRef = gst::GstRef<GstWebRTCRTPTransceiver>::adopt(transceiver);
  if (transceiverRef) {
    // Retransmits what a receiver reports lost (NACK), so a lost packet does not leave the
    // picture corrupt until the next key frame.
    g_object_set(transceiverRef.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "do-nack", TRUE, nullptr);
    gst::CapsPtr preferences(gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        "H264", "payload", G_TYPE_INT, settings.payloadType, "clock-rate", G_TYPE_INT, 90000,
        "packetization-mode", G_TYPE_STRING, "1", "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
        "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "ssrc", G_TYPE_UINT, ssrc, nullptr));
    if (settings.playoutDelayId) {
      gst_caps_set_simple(preferences.get(), extmap.c_str(), G_TYPE_STRING,
                          PlayoutDelayExtension::kUri, nullptr);
    }
    g_object_set(transceiverRef.get(), "codec-preferences", preferences.get(), nullptr);
  }

  for (auto* e : {appsrc, encoder, h264caps, payloader, rtpcaps})
    gst_element_sync_state_with_parent(e);

  auto sender =
      std::make_shared<VideoSender>(CreateKey{}, queue, webrtc, std::move(source), settings);
  sender->appsrc_ = gst::GstRef<GstElement>::retain(appsrc);
  sender->encoder_ = gst::GstRef<GstElement>::retain(encoder);
  sender->ssrc_ = ssrc;
  sender->bypass_ = std::move(bypass);
  gst::GstRef<GstPad> encoderSrc =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(encoder, "src"));
  // A receiver's key-frame request reaches the encoder; with an unchanged screen no frame
  // would carry the key frame, so the last one is sent again.
  gst::addProbe(
      encoderSrc.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [source = std::weak_ptr<VideoSource>(sender->source_)](GstPad*, GstPadProbeInfo* info) {
        auto* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event && gst_video_event_is_force_key_unit(event)) {
          if (auto s = source.lock()) s->repeatLastFrame();
        }
        return GST_PAD_PROBE_OK;
      });
  gst::addProbe(encoderSrc.get(), GST_PAD_PROBE_TYPE_BUFFER,
                [link = Link{sender, &queue}](GstPad*, GstPadProbeInfo* info) {
                  auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                  if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
                    link.post([](VideoSender& s) { s.followKeyFrame(); });
                  }
                  return GST_PAD_PROBE_OK;
                });
  gst::addProbe(encoderSrc.get(), GST_PAD_PROBE_TYPE_BUFFER,
                [largest = sender->largestFrame_](GstPad*, GstPadProbeInfo* info) {
                  const std::uint64_t size = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
                  auto seen = largest->load(std::memory_order_relaxed);
                  while (size > seen && !largest->compare_exchange_weak(seen, size)) {
                  }
                  return GST_PAD_PROBE_OK;
                });
  sender->applyParameters();
  sender->source_->attach(appsrc);
  sender->scheduleStatsPoll();
  sender->scheduleQuietCheck(sender->source_->framesPushed(), true);
  return sender;
}

void VideoSender::setFrameRate(std::int64_t fps) {
  settings_.frameRate = fps;
  applyParameters();
}

void VideoSender::setConnected(bool connected) {
  connected_ = connected;
}

void VideoSender::refresh() {
  requestKeyFrame();
  source_->repeatLastFrame();
}

void VideoSender::close() {
  closed_ = true;
  statsTimer_.cancel();
  quietTimer_.cancel();
  followTimer_.cancel();
}

void VideoSender::detach() {
  close();
  if (appsrc_) source_->detach(appsrc_.get());
}

std::int64_t VideoSender::encoderBitrate() const {
  guint kbps = 0;
  g_object_get(encoder_.get(), "bitrate", &kbps, nullptr);
  return std::int64_t{kbps} * 1000;
}

std::uint64_t VideoSender::picturesWrittenPastEncoder() const {
  return bypass_ ? bypass_->picturesWritten() : 0;
}

void VideoSender::applyParameters() {
  const auto frameRate = settings_.frameRate;
  // Resolution is kept: nothing in the sending pipeline scales.
  parameters_.degradationPreference = "maintain-resolution";
  parameters_.maxFramerate = frameRate;
  parameters_.maxBitrate = RTCConfig::maxBitrate(frameRate);
  const BitrateBounds bounds{RTCConfig::minBitrate(frameRate), parameters_.maxBitrate};
  if (bitrate_) {
    bitrate_->setBounds(bounds);
  } else {
    bitrate_.emplace(bounds, queue_.now());
  }
  // The rate buffer bounds the largest frame: a whole-screen change is spread over the next
  // frames at a coarser quantizer instead of arriving as one frame of half a second.
  g_object_set(encoder_.get(), "vbv-buf-capacity", guint(RTCConfig::rateBufferMillis(frameRate)),
               nullptr);
  setEncoderBitrate(bitrate_->bitrate());
  source_->setFrameRate(static_cast<std::int32_t>(std::clamp<std::int64_t>(frameRate, 0, 1000)));
}

void VideoSender::setEncoderBitrate(std::int64_t bitrate) {
  g_object_set(encoder_.get(), "bitrate", guint(std::max<std::int64_t>(bitrate / 1000, 1)),
               nullptr);
}

void VideoSender::requestKeyFrame() const {
  gst::GstRef<GstPad> pad =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(encoder_.get(), "src"));
  if (pad) {
    gst_pad_send_event(pad.get(),
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }
}

void VideoSender::scheduleStatsPoll() {
  std::weak_ptr<VideoSender> weak = weak_from_this();
  statsTimer_ = queue_.postAfter(kStatsInterval, [weak] {
    auto s = weak.lock();
    if (!s || s->closed_) return;
    auto* promise =
        gst::newPromise([link = Link{weak, &s->queue_}, ssrc = s->ssrc_](GstPromise* answered) {
          const GstStructure* report = gst_promise_wait(answered) == GST_PROMISE_RESULT_REPLIED
                                           ? gst_promise_get_reply(answered)
                                           : nullptr;
          auto stats = WebrtcStats::senderStats(report, ssrc);
          if (!stats) return;
          link.post([stats = *stats](VideoSender& sender) { sender.handleStats(stats); });
        });
    g_signal_emit_by_name(s->webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    s->scheduleStatsPoll();
  });
}

void VideoSender::handleStats(const SenderStats& stats) {
  lastStats_ = stats;
  const auto before = bitrate_->bitrate();
  const auto after = bitrate_->update(stats, queue_.now());
  if (after == before) return;
  log().info("video bitrate " + std::to_string(after / 1000) + " kbit/s");
  setEncoderBitrate(after);
}

void VideoSender::scheduleQuietCheck(std::uint64_t lastPushed, bool settled) {
  std::weak_ptr<VideoSender> weak = weak_from_this();
  quietTimer_ = queue_.postAfter(QuietScreen::kCheckInterval, [weak, lastPushed, settled] {
    auto s = weak.lock();
    if (!s || s->closed_) return;
    const auto pushed = s->source_->framesPushed();
    guint buffer = 0, kbps = 0;
    g_object_get(s->encoder_.get(), "vbv-buf-capacity", &buffer, "bitrate", &kbps, nullptr);
    const auto decision = QuietScreen::decide(
        {pushed != lastPushed, settled, s->connected_, std::int64_t{kbps} * 1000,
         RTCConfig::rateBufferMillis(s->settings_.frameRate), buffer, s->largestFrame_->load()});
    if (decision.resetLargestFrame) s->largestFrame_->store(0);
    if (decision.rateBufferMillis) {
      g_object_set(s->encoder_.get(), "vbv-buf-capacity", guint(*decision.rateBufferMillis),
                   nullptr);
    }
    if (decision.onceMore) s->source_->repeatLastFrame();
    s->scheduleQuietCheck(pushed, decision.settled);
  });
}

void VideoSender::followKeyFrame() {
  followTimer_.cancel();
  scheduleFollower(kKeyFrameFollowers, source_->framesPushed());
}

void VideoSender::scheduleFollower(int left, std::uint64_t pushed) {
  const auto interval = std::chrono::nanoseconds(std::chrono::seconds(1)) /
                        std::clamp<std::int64_t>(settings_.frameRate, 1, 1000);
  std::weak_ptr<VideoSender> weak = weak_from_this();
  followTimer_ = queue_.postAfter(interval, [weak, left, pushed] {
    auto s = weak.lock();
    if (!s || s->closed_) return;
    // The screen moved: its own frames follow the key frame.
    if (s->source_->framesPushed() != pushed) return;
    s->source_->repeatLastFrame();
    if (left > 1) s->scheduleFollower(left - 1, pushed);
  });
}

}  // namespace ombrel
