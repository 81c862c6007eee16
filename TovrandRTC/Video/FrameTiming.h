// Where a frame's time goes on its way from the screen to the network (and, at an offerer, to the
// decoded picture): grab, convert, encode, packetize, decode, each as a count, a total and a
// histogram of fixed logarithmic buckets. One recorder per process, written from the capture and
// streaming threads with relaxed atomics and no lock or log per frame; read by diagnostics and
// the media benchmark. The capturer records its own stages; pad probes record the GStreamer ones.
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

enum class FrameStage : std::uint8_t {
  grab,        // the window system's copy of what changed, and the cursor drawn in
  convert,     // BGRx to I420
  encode,      // encoder input to encoded picture
  packetize,   // encoded picture to its first RTP packet
  grabToSent,  // grab time tag to the first RTP packet: the host's share of the latency
  decode,      // first RTP packet of a picture to the decoded picture (offerer)
};
inline constexpr std::size_t kFrameStageCount = 6;

[[nodiscard]] std::string_view toString(FrameStage stage);

class FrameTiming {
 public:
  // Upper limits grow by a quarter octave from 1 µs; the last bucket takes everything above.
  static constexpr std::size_t kBuckets = 96;
  [[nodiscard]] static std::int64_t bucketLimitNs(std::size_t bucket);
  [[nodiscard]] static std::size_t bucketFor(std::int64_t nanos);

  struct Stage {
    std::uint64_t count = 0;
    std::int64_t totalNs = 0;
    std::array<std::uint64_t, kBuckets> buckets{};
  };
  using Snapshot = std::array<Stage, kFrameStageCount>;

  [[nodiscard]] static FrameTiming& process();

  void record(FrameStage stage, std::int64_t nanos);
  [[nodiscard]] Snapshot snapshot() const;
  // {"grab":{"count":…,"totalNs":…,"buckets":[…]},…,"bucketLimitsNs":[…]}
  [[nodiscard]] static Json toJson(const Snapshot& snapshot);
  // Reads what toJson wrote (in another process, with the same buckets).
  [[nodiscard]] static Decoded<Snapshot> fromJson(const Json& json);
  // The value below which `fraction` of what happened between two snapshots lies (the bucket's
  // upper limit); 0 when nothing happened.
  [[nodiscard]] static std::int64_t percentileNs(const Stage& before, const Stage& after,
                                                 double fraction);

  // Records encode, packetize and grabToSent from pad probes on a sending branch. Buffers carry
  // their grab time as a reference timestamp (see tagGrabTime).
  void watchSender(GstElement* encoder, GstElement* payloader);
  // Records decode between an RTP pad and the decoded pad that comes from it.
  void watchDecoderInput(GstPad* rtpPad);
  void watchDecoderOutput(GstPad* decodedPad);

  // Tags a raw frame with the monotonic time its grab began.
  static void tagGrabTime(GstBuffer* buffer, std::int64_t grabNs);

  // Monotonic nanoseconds, the clock of every figure here.
  [[nodiscard]] static std::int64_t now();

  // Pictures between two probes, matched by presentation time (in the .cpp).
  struct InFlight;

 private:
  FrameTiming() = default;

  struct AtomicStage {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> totalNs{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
  };
  std::array<AtomicStage, kFrameStageCount> stages_{};
  // Decoded pictures are matched to their first packet by presentation time.
  std::shared_ptr<InFlight> decoding_;
};

}  // namespace ombrel
