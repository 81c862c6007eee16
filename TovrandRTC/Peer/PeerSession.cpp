#include "TovrandRTC/Peer/PeerSession.h"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandRTC/Gst/Boxed.h"
#include "TovrandRTC/Gst/GstRef.h"
#include "TovrandRTC/Peer/H264Negotiation.h"
#include "TovrandRTC/Peer/IceCandidateLine.h"
#include "TovrandRTC/Peer/WebrtcStats.h"
#include "TovrandRTC/Video/PlayoutDelayExtension.h"
#include "TovrandRTC/Video/RemoteVideoDecoder.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"
#include "TovrandRTC/Video/VideoSender.h"
#include "TovrandRTC/Video/VideoSource.h"

namespace ombrel {

namespace {

const Logger& log() {
  static const Logger logger{"rtc"};
  return logger;
}

std::vector<std::string> midsOf(const GstSDPMessage& sdp) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(&sdp); ++i) {
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(&sdp, i), "mid");
    mids.emplace_back(mid ? mid : "");
  }
  return mids;
}

struct Channel {
  gst::GstRef<GstWebRTCDataChannel> object;
  std::string label;
};

GstWebRTCDataChannel* channelObject(const std::shared_ptr<void>& channel) {
  return channel ? static_cast<Channel*>(channel.get())->object.get() : nullptr;
}

bool isOpen(const std::shared_ptr<void>& channel) {
  auto* object = channelObject(channel);
  if (!object) return false;
  GstWebRTCDataChannelState state{};
  g_object_get(object, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

// The libnice agent behind webrtcbin's ICE object (its "agent" property since 1.22).
gst::GstRef<GObject> niceAgentOf(GstWebRTCICE* ice) {
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) return {};
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  return gst::GstRef<GObject>::adopt(agent);
}

}  // namespace

const char* toString(PeerState state) {
  switch (state) {
    case PeerState::connecting:
      return "connecting";
    case PeerState::connected:
      return "connected";
    case PeerState::relayed:
      return "relayed";
    case PeerState::disconnected:
      return "disconnected";
    case PeerState::failed:
      return "failed";
    case PeerState::closed:
      return "closed";
  }
  return "unknown";
}

// The connection: the pipeline around webrtcbin, and the C callbacks that copy webrtcbin's
// events on its threads and post them to the main queue.
struct PeerSession::Private {
  struct Link {
    std::weak_ptr<PeerSession> session;
    MainQueue* queue;

    // Events still queued when the session closes are dropped: after close() nothing but its
    // own report reaches the owner, so no input arrives after the owner released every key.
    template <typename F>
    void post(F f) const {
      queue->post([weak = session, f = std::move(f)]() mutable {
        if (auto s = weak.lock(); s && s->state_ != PeerState::closed) f(*s);
      });
    }
  };

  gst::GstRef<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  // The offer's H.264 profile, which the answer's level keeps.
  std::string profile = "42e0";
  std::shared_ptr<VideoSender> video;

  template <typename Callback>
  static void connect(gpointer object, const char* signal, Callback callback, const Link& link) {
    g_signal_connect_data(object, signal, G_CALLBACK(callback), gst::Boxed<Link>::box(link),
                          gst::Boxed<Link>::destroyClosure, GConnectFlags{});
  }

  // A sync handler that drops a message owns it: left alone, every message would keep its
  // source, and with it the whole pipeline, alive.
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    gst::MessagePtr owned(message);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      gst::ErrorPtr ownedError(error);
      log().notice(std::string("pipeline error: ") + (error ? error->message : "unknown"));
      gst::Boxed<Link>::of(data).post([](PeerSession& s) {
        if (s.pc_) s.fail();
      });
    }
    return GST_BUS_DROP;
  }

  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    if (!candidate) return;
    gst::Boxed<Link>::of(data).post([mline, line = std::string(candidate)](PeerSession& s) {
      if (!s.pc_) return;
      if (s.options_.loopbackOnly) {
        auto parsed = IceCandidateLine::parse(line);
        if (!parsed || !IceCandidateLine::isLoopbackAddress(parsed->address)) {
          log().error("dropped a local candidate off loopback");
          return;
        }
      }
      IceCandidateInfo info;
      info.sdp = line;
      info.sdpMLineIndex = static_cast<std::int32_t>(mline);
      if (mline < s.localMids_.size() && !s.localMids_[mline].empty()) {
        info.sdpMid = s.localMids_[mline];
      }
      if (s.onLocalCandidate) s.onLocalCandidate(info);
    });
  }

  static void onIceConnectionState(GObject* object, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState state{};
    g_object_get(object, "ice-connection-state", &state, nullptr);
    gst::Boxed<Link>::of(data).post(
        [state](PeerSession& s) { s.handleIceConnectionState(static_cast<int>(state)); });
  }

  static void onConnectionState(GObject* object, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state{};
    g_object_get(object, "connection-state", &state, nullptr);
    if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
    // Media flows only now that DTLS is up: whatever the encoder sent before was dropped.
    gst::Boxed<Link>::of(data).post([](PeerSession& s) {
      if (s.pc_ && s.pc_->video) s.pc_->video->refresh();
    });
  }

  // Channels: the session observes each one from the moment webrtcbin hands it over.
  static void observeChannel(GstWebRTCDataChannel* channel, const Link& link) {
    connect(channel, "on-message-string", onMessageString, link);
    connect(channel, "on-message-data", onMessageData, link);
    connect(channel, "on-open", onOpen, link);
    connect(channel, "on-close", onClose, link);
  }

  static std::string labelOf(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    gst::GCharPtr owned(label);
    return label ? label : "";
  }

  static void deliverMessage(const Link& link, GstWebRTCDataChannel* channel,
                             std::vector<std::uint8_t> bytes) {
    link.post([label = labelOf(channel), bytes = std::move(bytes)](PeerSession& s) {
      auto& handler = label == "control" ? s.onControl : s.onPointer;
      if (handler) handler(bytes);
    });
  }

  static void onMessageString(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
    std::string_view view = text ? text : "";
    deliverMessage(gst::Boxed<Link>::of(data), channel,
                   std::vector<std::uint8_t>(view.begin(), view.end()));
  }

  static void onMessageData(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
    gsize size = 0;
    const auto* raw =
        bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    deliverMessage(gst::Boxed<Link>::of(data), channel,
                   raw ? std::vector<std::uint8_t>(raw, raw + size) : std::vector<std::uint8_t>{});
  }

  // webrtcbin's open and close events stand for the channel's changes of ready state.
  static void reportControlState(const Link& link, GstWebRTCDataChannel* channel, bool open) {
    link.post([channel, open](PeerSession& s) {
      if (channelObject(s.control_) != channel) return;
      if (s.onControlState) s.onControlState(open);
    });
  }
  static void onOpen(GstWebRTCDataChannel* channel, gpointer data) {
    reportControlState(gst::Boxed<Link>::of(data), channel, true);
  }
  static void onClose(GstWebRTCDataChannel* channel, gpointer data) {
    reportControlState(gst::Boxed<Link>::of(data), channel, false);
  }

  static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    const auto& link = gst::Boxed<Link>::of(data);
    observeChannel(channel, link);
    auto ref = gst::GstRef<GstWebRTCDataChannel>::retain(channel);
    link.post([ref = std::move(ref)](PeerSession& s) {
      if (!s.pc_) return;
      auto label = labelOf(ref.get());
      if (label == "control") {
        s.control_ = std::make_shared<Channel>(Channel{ref, label});
        // webrtcbin may hand the channel over already open and then report the opening too.
        if (isOpen(s.control_) && s.onControlState) s.onControlState(true);
      } else if (label == "pointer") {
        s.pointer_ = std::make_shared<Channel>(Channel{ref, label});
      }
    });
  }

  // Offer/answer creation continues on webrtcbin's thread up to set-local-description.
  struct DescriptionStep {
    Link link;
    GstElement* webrtc;
    const char* field;  // "offer" or "answer"
    // Answerer with video: the payload type and the level the answer announces.
    std::optional<std::pair<int, std::string>> video;
  };

  static void onDescriptionCreated(GstPromise* promise, gpointer data) {
    auto* step = &gst::Boxed<DescriptionStep>::of(data);
    GstWebRTCSessionDescription* description = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
      if (const GstStructure* reply = gst_promise_get_reply(promise)) {
        gst_structure_get(reply, step->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                          nullptr);
      }
    }
    if (!description) {
      step->link.post([](PeerSession& s) { s.fail(); });
      return;
    }
    if (step->video) {
      H264Negotiation::finishAnswer(*description->sdp, step->video->first, step->video->second);
    }
    gst::GCharPtr text(gst_sdp_message_as_text(description->sdp));
    std::string sdp = text ? text.get() : "";
    step->link.post([mids = midsOf(*description->sdp)](PeerSession& s) { s.localMids_ = mids; });
    auto* next = gst_promise_new_with_change_func(
        onLocalDescriptionSet, gst::Boxed<SdpStep>::box({step->link, std::move(sdp)}),
        gst::Boxed<SdpStep>::destroy);
    g_signal_emit_by_name(step->webrtc, "set-local-description", description, next);
    gst_promise_unref(next);
    gst_webrtc_session_description_free(description);
  }

  struct SdpStep {
    Link link;
    std::string sdp;
  };

  static bool replyIsSuccess(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return false;
    const GstStructure* reply = gst_promise_get_reply(promise);
    return !reply || !gst_structure_has_field(reply, "error");
  }

  static void onLocalDescriptionSet(GstPromise* promise, gpointer data) {
    auto* step = &gst::Boxed<SdpStep>::of(data);
    if (!replyIsSuccess(promise)) {
      step->link.post([](PeerSession& s) { s.fail(); });
      return;
    }
    step->link.post([sdp = step->sdp](PeerSession& s) {
      if (s.onLocalSDP) s.onLocalSDP(sdp);
    });
  }

  static void onRemoteDescriptionSet(GstPromise* promise, gpointer data) {
    bool ok = replyIsSuccess(promise);
    gst::Boxed<Link>::of(data).post([ok](PeerSession& s) { s.handleRemoteDescriptionResult(ok); });
  }

  struct StatsStep {
    Link link;
    gst::GstRef<GstElement> webrtc;
  };

  static void onStats(GstPromise* promise, gpointer data) {
    auto* step = &gst::Boxed<StatsStep>::of(data);
    const GstStructure* report = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED
                                     ? gst_promise_get_reply(promise)
                                     : nullptr;
    auto relayed = WebrtcStats::relayed(report);
    if (!relayed) relayed = WebrtcStats::relayedByAgent(step->webrtc.get());
    step->link.post(
        [relayed = relayed.value_or(false)](PeerSession& s) { s.handleRelayDetection(relayed); });
  }

  void createDescription(const Link& link, const char* signal, const char* field,
                         std::optional<std::pair<int, std::string>> video = {}) const {
    auto* promise = gst_promise_new_with_change_func(
        onDescriptionCreated,
        gst::Boxed<DescriptionStep>::box({link, webrtc, field, std::move(video)}),
        gst::Boxed<DescriptionStep>::destroy);
    g_signal_emit_by_name(webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
  }
};

std::shared_ptr<PeerFactory> PeerSession::sharedFactory() {
  static std::once_flag once;
  static std::shared_ptr<PeerFactory> factory;
  std::call_once(once, [] { factory = std::make_shared<PeerFactory>(); });
  return factory;
}

std::shared_ptr<PeerSession> PeerSession::create(MainQueue& queue, PeerRole role,
                                                 std::vector<IceServer> iceServers,
                                                 std::shared_ptr<PeerFactory> factory,
                                                 PeerOptions options) {
  auto session =
      std::make_shared<PeerSession>(CreateKey{}, queue, role, std::move(factory), options);
  session->createConnection(iceServers);
  return session;
}

PeerSession::PeerSession(CreateKey, MainQueue& queue, PeerRole role,
                         std::shared_ptr<PeerFactory> factory, PeerOptions options)
    : queue_(queue), role_(role), factory_(std::move(factory)), options_(options) {}

PeerSession::~PeerSession() {
  teardown();
}

void PeerSession::createConnection(const std::vector<IceServer>& iceServers) {
  if (!factory_ || !factory_->usable()) return;
  auto pc = std::make_unique<Private>();
  pc->pipeline = gst::GstRef<GstElement>::adopt(gst_pipeline_new(nullptr));
  if (pc->pipeline) gst_object_ref_sink(pc->pipeline.get());
  pc->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pc->pipeline || !pc->webrtc) return;
  gst_bin_add(GST_BIN(pc->pipeline.get()), pc->webrtc);

  auto config = RTCConfig::configuration(iceServers);
  g_object_set(pc->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (options_.relayOnly) {
    g_object_set(pc->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                 nullptr);
  }
  auto servers = RTCConfig::webrtcbinServers(config);
  if (servers.stunServer)
    g_object_set(pc->webrtc, "stun-server", servers.stunServer->c_str(), nullptr);
  for (const auto& turn : servers.turnServers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(pc->webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) log().notice("a TURN server was refused");
  }
  GstWebRTCICE* ice = nullptr;
  g_object_get(pc->webrtc, "ice-agent", &ice, nullptr);
  auto iceRef = gst::GstRef<GstWebRTCICE>::adopt(ice);
  // libnice's UPnP would send discovery multicast to the local network and ask the router to
  // open ports to this remote-control host; nobody asked for that. Off before any gathering.
  auto agent = niceAgentOf(iceRef.get());
  if (agent) {
    // Keepalives as binding requests rather than indications: a peer that vanishes without a
    // word (killed, or cut off) then stops answering them and ICE reports the failure, instead
    // of the session looking connected for ever.
    g_object_set(agent.get(), "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  } else {
    log().notice("no ICE agent to turn UPnP off on");
  }
  if (options_.loopbackOnly && iceRef) {
    gboolean added = FALSE;
    g_signal_emit_by_name(iceRef.get(), "add-local-ip-address", "127.0.0.1", &added);
  }

  Private::Link link{weak_from_this(), &queue_};
  Private::connect(pc->webrtc, "on-ice-candidate", Private::onIceCandidate, link);
  Private::connect(pc->webrtc, "notify::ice-connection-state", Private::onIceConnectionState, link);
  Private::connect(pc->webrtc, "notify::connection-state", Private::onConnectionState, link);
  Private::connect(pc->webrtc, "on-data-channel", Private::onDataChannel, link);
  if (role_ == PeerRole::offerer) {
    remoteVideo_ = std::make_shared<RemoteVideoTrack>("screen");
    RemoteVideoDecoder::attach(pc->pipeline.get(), pc->webrtc, remoteVideo_,
                               {options_.requestKeyFrames, options_.decoderPictureThreads});
  }
  gst::GstRef<GstBus> bus =
      gst::GstRef<GstBus>::adopt(gst_pipeline_get_bus(GST_PIPELINE(pc->pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), Private::onBusMessage, gst::Boxed<Private::Link>::box(link),
                           gst::Boxed<Private::Link>::destroy);

  if (gst_element_set_state(pc->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pc->pipeline.get(), GST_STATE_NULL);
    return;
  }
  pc_ = std::move(pc);
}

bool PeerSession::hasConnection() const {
  return pc_ != nullptr;
}

void PeerSession::start() {
  queue_.assertMainThread();
  if (role_ != PeerRole::offerer || !pc_) return;
  Private::Link link{weak_from_this(), &queue_};

  gst::CapsPtr caps(gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
      "level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=(boolean)true"));
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(pc_->webrtc, "add-transceiver",
                        GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &transceiver);
  if (transceiver) {
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
  }
  if (onRemoteVideo) onRemoteVideo(remoteVideo_);

  auto makeChannel = [&](const char* label, GstStructure* options) {
    gst::StructurePtr owned(options);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(pc_->webrtc, "create-data-channel", label, options, &channel);
    if (!channel) return std::shared_ptr<void>();
    Private::observeChannel(channel, link);
    return std::static_pointer_cast<void>(std::make_shared<Channel>(
        Channel{gst::GstRef<GstWebRTCDataChannel>::adopt(channel), label}));
  };
  control_ = makeChannel("control",
                         gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
  pointer_ = makeChannel("pointer", gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                      "max-retransmits", G_TYPE_INT, 0, nullptr));
  pc_->createDescription(link, "create-offer", "offer");
}

void PeerSession::attachVideo(std::shared_ptr<VideoSource> source, std::int64_t frameRate,
                              std::optional<VideoLimits> limits) {
  queue_.assertMainThread();
  videoTrack_ = std::move(source);
  frameRate_ = frameRate;
  videoLimits_ = limits;
}

void PeerSession::handleRemoteSDP(const std::string& sdp) {
  queue_.assertMainThread();
  if (!pc_) return;
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  bool parsed =
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                   static_cast<guint>(sdp.size()), message) == GST_SDP_OK &&
      gst_sdp_message_medias_len(message) > 0;
  if (parsed && role_ == PeerRole::answerer) {
    auto offer = H264Negotiation::summarize(*message);
    // Answering without a format the screen can be sent in would connect a session without video.
    if (offer.problem) {
      log().notice(std::string("cannot send the screen: ") +
                   H264Negotiation::toString(*offer.problem));
      parsed = false;
    }
    if (parsed && offer.payloadType && videoTrack_ && !pc_->video) {
      pc_->profile = offer.profile;
      std::optional<int> playoutDelayId;
      if (auto it = offer.headerExtensions.find(PlayoutDelayExtension::kUri);
          it != offer.headerExtensions.end() &&
          PlayoutDelayExtension::fitsOneByteHeader(it->second)) {
        playoutDelayId = it->second;
      }
      pc_->video = VideoSender::create(
          queue_, pc_->pipeline.get(), pc_->webrtc, videoTrack_,
          {*offer.payloadType, playoutDelayId, options_.intraRefresh, frameRate_});
      if (pc_->video) {
        pc_->video->setConnected(state_ == PeerState::connected || state_ == PeerState::relayed);
      }
      parsed = pc_->video != nullptr;
    }
  }
  Private::Link link{weak_from_this(), &queue_};
  if (!parsed) {
    gst_sdp_message_free(message);
    link.post([](PeerSession& s) { s.handleRemoteDescriptionResult(false); });
    return;
  }
  auto* description = gst_webrtc_session_description_new(
      role_ == PeerRole::offerer ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER, message);
  auto* promise = gst_promise_new_with_change_func(Private::onRemoteDescriptionSet,
                                                   gst::Boxed<Private::Link>::box(link),
                                                   gst::Boxed<Private::Link>::destroy);
  g_signal_emit_by_name(pc_->webrtc, "set-remote-description", description, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(description);
}

void PeerSession::handleRemoteDescriptionResult(bool ok) {
  if (!ok) {
    fail();
    return;
  }
  if (!pc_) return;
  hasRemoteDescription_ = true;
  auto pending = std::exchange(pendingCandidates_, {});
  for (const auto& candidate : pending) addToConnection(candidate);
  if (role_ == PeerRole::answerer) makeAnswer();
}

void PeerSession::makeAnswer() {
  if (!pc_) return;
  std::optional<std::pair<int, std::string>> video;
  if (pc_->video) {
    // The level holds the largest picture of the whole session, not the one on screen now.
    auto limits = videoLimits_.value_or(VideoLimits{3840, 2160, frameRate_});
    if (auto size = pc_->video->source().lastSize()) {
      limits.width = std::max<std::int64_t>(limits.width, size->first);
      limits.height = std::max<std::int64_t>(limits.height, size->second);
    }
    video.emplace(
        pc_->video->payloadType(),
        H264Negotiation::profileLevelId(limits.width, limits.height,
                                        std::max(limits.frameRate, frameRate_), pc_->profile));
  }
  pc_->createDescription(Private::Link{weak_from_this(), &queue_}, "create-answer", "answer",
                         std::move(video));
}

void PeerSession::addCandidate(const IceCandidateInfo& candidate) {
  queue_.assertMainThread();
  if (!hasRemoteDescription_) {
    pendingCandidates_.push_back(candidate);
    return;
  }
  addToConnection(candidate);
}

void PeerSession::addToConnection(const IceCandidateInfo& candidate) {
  if (!pc_) return;
  // An end-of-candidates marker or a line that does not parse is ignored, as a rejected
  // candidate would be.
  auto parsed = IceCandidateLine::parse(candidate.sdp);
  if (!parsed || candidate.sdpMLineIndex < 0) return;
  if (options_.loopbackOnly && !IceCandidateLine::isLoopbackAddress(parsed->address)) return;
  g_signal_emit_by_name(pc_->webrtc, "add-ice-candidate", guint(candidate.sdpMLineIndex),
                        parsed->line.c_str());
}

void PeerSession::send(const std::shared_ptr<void>& channel, std::span<const std::uint8_t> data) {
  if (!isOpen(channel)) return;
  std::string text(data.begin(), data.end());
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channelObject(channel), text.c_str(), &error)) {
    gst::ErrorPtr owned(error);
  }
}

void PeerSession::sendControl(std::span<const std::uint8_t> data) {
  queue_.assertMainThread();
  send(control_, data);
}

void PeerSession::sendPointer(std::span<const std::uint8_t> data) {
  queue_.assertMainThread();
  send(pointer_, data);
}

bool PeerSession::controlOpen() const {
  return isOpen(control_);
}
bool PeerSession::pointerOpen() const {
  return isOpen(pointer_);
}

void PeerSession::setFrameRate(std::int64_t fps) {
  queue_.assertMainThread();
  frameRate_ = fps;
  if (pc_ && pc_->video) pc_->video->setFrameRate(fps);
}

std::optional<SenderParameters> PeerSession::senderParameters() const {
  if (!pc_ || !pc_->video) return std::nullopt;
  return pc_->video->parameters();
}

std::uint64_t PeerSession::picturesWrittenPastEncoder() const {
  return pc_ && pc_->video ? pc_->video->picturesWrittenPastEncoder() : 0;
}

std::optional<std::int64_t> PeerSession::encoderBitrate() const {
  if (!pc_ || !pc_->video) return std::nullopt;
  return pc_->video->encoderBitrate();
}

std::optional<SenderStats> PeerSession::lastSenderStats() const {
  return pc_ && pc_->video ? pc_->video->lastStats() : std::nullopt;
}

std::optional<int> PeerSession::videoPayloadType() const {
  if (!pc_ || !pc_->video) return std::nullopt;
  return pc_->video->payloadType();
}

GstElement* PeerSession::pipeline() const {
  return pc_ ? pc_->pipeline.get() : nullptr;
}

void PeerSession::fail() {
  if (state_ == PeerState::failed || state_ == PeerState::closed) return;
  setState(PeerState::failed);
}

void PeerSession::setState(PeerState next) {
  state_ = next;
  if (pc_ && pc_->video) {
    if (next == PeerState::closed) {
      pc_->video->close();
    } else {
      pc_->video->setConnected(next == PeerState::connected || next == PeerState::relayed);
    }
  }
  if (onState) onState(next);
}

void PeerSession::handleIceConnectionState(int iceState) {
  if (!pc_) return;
  switch (static_cast<GstWebRTCICEConnectionState>(iceState)) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      if (state_ != PeerState::closed && state_ != PeerState::connecting) {
        setState(PeerState::connecting);
      }
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: {
      auto* promise = gst_promise_new_with_change_func(
          Private::onStats,
          gst::Boxed<Private::StatsStep>::box(
              {{weak_from_this(), &queue_}, gst::GstRef<GstElement>::retain(pc_->webrtc)}),
          gst::Boxed<Private::StatsStep>::destroy);
      g_signal_emit_by_name(pc_->webrtc, "get-stats", nullptr, promise);
      gst_promise_unref(promise);
      break;
    }
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      if (state_ != PeerState::closed && state_ != PeerState::failed) setState(PeerState::failed);
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      if (state_ != PeerState::closed && state_ != PeerState::disconnected) {
        setState(PeerState::disconnected);
      }
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      if (state_ != PeerState::closed) setState(PeerState::closed);
      break;
  }
}

void PeerSession::handleRelayDetection(bool relayed) {
  if (!pc_) return;
  auto next = relayed ? PeerState::relayed : PeerState::connected;
  if (next != state_ && state_ != PeerState::closed) setState(next);
}

void PeerSession::teardown() {
  if (!pc_) return;
  auto pc = std::move(pc_);
  if (pc->video) pc->video->detach();
  // webrtcbin gathers statistics on its own thread from the RTP sessions that going to NULL
  // clears, and a request still running then walks a table as it changes. Its requests run in
  // order and only this thread makes them: once one more is answered, none is left.
  auto* barrier = gst_promise_new();
  g_signal_emit_by_name(pc->webrtc, "get-stats", nullptr, barrier);
  gst_promise_wait(barrier);
  gst_promise_unref(barrier);
  gst_element_set_state(pc->pipeline.get(), GST_STATE_NULL);
}

void PeerSession::close() {
  queue_.assertMainThread();
  // The owner may drop its last reference from the closed report, while this still runs.
  auto self = weak_from_this().lock();
  // ICE may have reported closed already: the pipeline still goes, but nothing is reported.
  if (pc_) {
    if (auto* c = channelObject(control_)) gst_webrtc_data_channel_close(c);
    if (auto* p = channelObject(pointer_)) gst_webrtc_data_channel_close(p);
    teardown();
  }
  if (state_ != PeerState::closed) setState(PeerState::closed);
}

}  // namespace ombrel
