// One WebRTC peer connection of one remote-control session, on GStreamer webrtcbin, in either
// role: the answerer (this host: answers the offer, sends the screen as H.264, takes the
// phone's "control" and "pointer" channels) or the offerer (the companion and the tests:
// receive-only video and both channels). Owned by its creator through a shared_ptr; every
// operation and callback runs on the main queue's thread. webrtcbin reports on its own threads:
// each event is copied there and posted to the main queue, holding the session weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TovrandKit/Protocol/IceCandidateInfo.h"
#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandRTC/Peer/BitrateController.h"
#include "TovrandRTC/Peer/PeerFactory.h"
#include "TovrandRTC/Peer/RTCConfig.h"
#include "TovrandRTC/Video/VideoSender.h"

typedef struct _GstElement GstElement;  // NOLINT: GStreamer's own declaration

namespace ombrel {

class VideoSource;
class RemoteVideoTrack;

enum class PeerRole { offerer, answerer };
enum class PeerState { connecting, connected, relayed, disconnected, failed, closed };

[[nodiscard]] const char* toString(PeerState state);

struct PeerOptions {
  // The ICE agent gathers on 127.0.0.1 only and remote candidates that are not loopback
  // addresses (mDNS names among them) are ignored: nothing leaves the machine. UPnP is off in
  // every session.
  bool loopbackOnly = false;
  // Only relay candidates are used (ICE transport policy "relay").
  bool relayOnly = false;
  // The receiver decodes through loss, so a lost picture is repaired by a wave of intra blocks
  // across a second of frames instead of one large key frame. A receiver that waits for a key
  // frame after loss (as WebRTC's own stack does) would never recover: off unless known.
  bool intraRefresh = false;
  // Offerer: the depayloader asks the sender for a key frame (PLI) when it finds data missing.
  // Off, the session is a receiver that never asks, as some phones' stacks are.
  bool requestKeyFrames = true;
  // Offerer: the decoder works on this many pictures at once, a thread each, and so hands a
  // picture on only once as many more have come, as some phones' decoders do. 0 leaves it to the
  // decoder, which keeps a live stream free of that delay.
  int decoderPictureThreads = 0;
};

// The largest picture a session may send: the largest display the phone may select, at the
// highest frame rate it may ask for. The answer's level has to hold it, as the session is not
// renegotiated when the display or the frame rate changes.
struct VideoLimits {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frameRate = 0;
  bool operator==(const VideoLimits&) const = default;
};

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  struct Private;

  std::function<void(const std::string&)> onLocalSDP;
  std::function<void(const IceCandidateInfo&)> onLocalCandidate;
  std::function<void(PeerState)> onState;
  std::function<void(std::span<const std::uint8_t>)> onControl;
  std::function<void(std::span<const std::uint8_t>)> onPointer;
  std::function<void(bool)> onControlState;
  std::function<void(std::shared_ptr<RemoteVideoTrack>)> onRemoteVideo;

  static constexpr int kKeyFrameFollowers = VideoSender::kKeyFrameFollowers;

  // Initialises GStreamer on first use.
  [[nodiscard]] static std::shared_ptr<PeerFactory> sharedFactory();

  [[nodiscard]] static std::shared_ptr<PeerSession> create(MainQueue& queue, PeerRole role,
                                                           std::vector<IceServer> iceServers,
                                                           std::shared_ptr<PeerFactory> factory,
                                                           PeerOptions options = {});
  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  void start();
  // Without limits the answer announces what a 4K display needs at `frameRate`.
  void attachVideo(std::shared_ptr<VideoSource> source, std::int64_t frameRate,
                   std::optional<VideoLimits> limits = std::nullopt);
  void handleRemoteSDP(const std::string& sdp);
  void addCandidate(const IceCandidateInfo& candidate);
  void sendControl(std::span<const std::uint8_t> data);
  void sendPointer(std::span<const std::uint8_t> data);
  void setFrameRate(std::int64_t fps);
  void close();

  [[nodiscard]] PeerRole role() const { return role_; }
  [[nodiscard]] PeerState state() const { return state_; }
  [[nodiscard]] std::int64_t frameRate() const { return frameRate_; }
  [[nodiscard]] bool hasConnection() const;
  [[nodiscard]] bool hasRemoteDescription() const { return hasRemoteDescription_; }
  [[nodiscard]] std::size_t pendingCandidateCount() const { return pendingCandidates_.size(); }
  [[nodiscard]] const std::shared_ptr<PeerFactory>& factory() const { return factory_; }
  [[nodiscard]] bool controlOpen() const;
  [[nodiscard]] bool pointerOpen() const;
  // Present once the video sender exists (answerer with attached video, after an offer).
  [[nodiscard]] std::optional<SenderParameters> senderParameters() const;
  // The bitrate the encoder runs at now: the ceiling, lowered while the receiver reports loss
  // or a growing queue. Present with the sender.
  [[nodiscard]] std::optional<std::int64_t> encoderBitrate() const;
  // Pictures of small changes sent without the encoder, written as raw and skipped blocks.
  [[nodiscard]] std::uint64_t picturesWrittenPastEncoder() const;
  // The counters of the last statistics poll of the video sender.
  [[nodiscard]] std::optional<SenderStats> lastSenderStats() const;
  // The payload type the video is sent on, once chosen from the offer.
  [[nodiscard]] std::optional<int> videoPayloadType() const;
  // For tests and diagnostics: the pipeline around webrtcbin, null without a connection.
  [[nodiscard]] GstElement* pipeline() const;

  struct CreateKey {
   private:
    CreateKey() = default;
    friend class PeerSession;
  };
  PeerSession(CreateKey, MainQueue& queue, PeerRole role, std::shared_ptr<PeerFactory> factory,
              PeerOptions options);

 private:
  void createConnection(const std::vector<IceServer>& iceServers);
  void fail();
  void setState(PeerState next);
  void handleIceConnectionState(int iceState);
  void handleRelayDetection(bool relayed);
  void handleRemoteDescriptionResult(bool ok);
  void makeAnswer();
  void addToConnection(const IceCandidateInfo& candidate);
  static void send(const std::shared_ptr<void>& channel, std::span<const std::uint8_t> data);
  void teardown();

  MainQueue& queue_;
  PeerRole role_;
  std::shared_ptr<PeerFactory> factory_;
  PeerOptions options_;
  std::unique_ptr<Private> pc_;
  // Kept after close, as the connection's channels were.
  std::shared_ptr<void> control_;
  std::shared_ptr<void> pointer_;
  std::vector<IceCandidateInfo> pendingCandidates_;
  bool hasRemoteDescription_ = false;
  std::shared_ptr<VideoSource> videoTrack_;
  std::int64_t frameRate_ = 30;
  std::optional<VideoLimits> videoLimits_;
  PeerState state_ = PeerState::connecting;
  std::shared_ptr<RemoteVideoTrack> remoteVideo_;
  std::vector<std::string> localMids_;
};

}  // namespace ombrel
