// The answerer's sending branch: the video source's appsrc, x264enc and rtph264pay into one
// send-only webrtcbin sink pad, tuned by frame rate, with the bitrate controller fed by a
// statistics poll, the encoder bypass, and what a still screen needs (a key frame followed by
// its picture a few times, the quiet screen's once-more frame). Owned by the peer session; every
// operation runs on the main queue's thread, and the encoder's probes post there, holding the
// sender weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandRTC/Gst/GstRef.h"
#include "TovrandRTC/Peer/BitrateController.h"

namespace ombrel {

class EncoderBypass;
class VideoSource;

// The sender parameters as the encoder was last tuned.
struct SenderParameters {
  std::string degradationPreference;
  std::int64_t maxFramerate = 0;
  std::int64_t maxBitrate = 0;
  bool operator==(const SenderParameters&) const = default;
};

class VideoSender : public std::enable_shared_from_this<VideoSender> {
 public:
  // A key frame is followed by the same picture this many times, at the frame rate, while the
  // screen stays still: a depayloader that finishes a picture only when the next one begins, or a
  // decoder that works on several pictures at once (a thread each, as many phones' do), hands the
  // key frame on only once more pictures have come, and a still screen sends none. Enough for a
  // decoder of 16 threads; a repeated picture costs little (every block skipped).
  static constexpr int kKeyFrameFollowers = 15;

  struct Settings {
    int payloadType = 0;
    // With an id, every packet asks the receiver to show each frame once decoded.
    std::optional<int> playoutDelayId;
    // A requested key frame becomes a wave of intra blocks across a second of frames.
    bool intraRefresh = false;
    std::int64_t frameRate = 30;
  };

  // Builds the branch in `pipeline` onto `webrtc` and starts sending `source`. Null when an
  // element is missing or the branch does not link; what was added to the pipeline stays there.
  [[nodiscard]] static std::shared_ptr<VideoSender> create(MainQueue& queue, GstElement* pipeline,
                                                           GstElement* webrtc,
                                                           std::shared_ptr<VideoSource> source,
                                                           const Settings& settings);
  ~VideoSender();
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  void setFrameRate(std::int64_t fps);
  // Whether the peer connection is up (connected or relayed): the once-more frame waits for it.
  void setConnected(bool connected);
  // Media flows only once DTLS is up: whatever the encoder sent before was dropped.
  void refresh();
  // The connection closed: nothing more is scheduled or reported.
  void close();
  // The pipeline is about to go: closes, and the source stops feeding the branch.
  void detach();

  [[nodiscard]] const VideoSource& source() const { return *source_; }
  [[nodiscard]] int payloadType() const { return settings_.payloadType; }
  [[nodiscard]] const SenderParameters& parameters() const { return parameters_; }
  // The ceiling, lowered while the receiver reports loss or a growing queue.
  [[nodiscard]] std::int64_t encoderBitrate() const;
  [[nodiscard]] std::uint64_t picturesWrittenPastEncoder() const;
  [[nodiscard]] const std::optional<SenderStats>& lastStats() const { return lastStats_; }

  struct Link;
  struct CreateKey {
   private:
    CreateKey() = default;
    friend class VideoSender;
  };
  VideoSender(CreateKey, MainQueue& queue, GstElement* webrtc, std::shared_ptr<VideoSource> source,
              const Settings& settings);

 private:
  void applyParameters();
  void setEncoderBitrate(std::int64_t bitrate);
  void requestKeyFrame() const;
  void scheduleStatsPoll();
  void handleStats(const SenderStats& stats);
  void scheduleQuietCheck(std::uint64_t lastPushed, bool settled);
  // A key frame left the encoder: the same picture follows it a few times while nothing changes.
  void followKeyFrame();
  void scheduleFollower(int left, std::uint64_t pushed);

  MainQueue& queue_;
  GstElement* webrtc_;  // owned by the pipeline
  std::shared_ptr<VideoSource> source_;
  Settings settings_;
  std::uint32_t ssrc_ = 0;
  gst::GstRef<GstElement> appsrc_;
  gst::GstRef<GstElement> encoder_;
  std::shared_ptr<EncoderBypass> bypass_;
  SenderParameters parameters_;
  std::optional<BitrateController> bitrate_;
  std::optional<SenderStats> lastStats_;
  bool connected_ = false;
  bool closed_ = false;
  TimerHandle statsTimer_;
  TimerHandle quietTimer_;
  TimerHandle followTimer_;
  // The largest encoded frame since the screen last went quiet, written by the encoder's thread.
  std::shared_ptr<std::atomic<std::uint64_t>> largestFrame_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace ombrel
