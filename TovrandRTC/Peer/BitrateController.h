// Moves the video encoder's bitrate ceiling with what the receiver reports back: loss (NACKs and
// the receiver reports' fraction lost) and a round trip that grows because a queue is filling.
// Time is passed in and nothing is read from the outside, so the rules run the same in tests;
// the peer session owns one per sender and feeds it from its periodic statistics poll.
#pragma once

#include <cstdint>
#include <optional>

#include "TovrandKit/Runtime/Clock.h"

namespace ombrel {

// The latest receiver report on the sent stream, as the statistics show it.
struct ReceiverReport {
  // The extended highest sequence number received: tells a new report from a repeated one.
  std::uint32_t highestSequence = 0;
  double fractionLost = 0;  // 0 to 1, over the report's interval
  double jitterSeconds = 0;
  std::optional<double> roundTripSeconds;
  bool operator==(const ReceiverReport&) const = default;
};

// Cumulative counters of the sent stream, read from one statistics report.
struct SenderStats {
  std::uint64_t packetsSent = 0;
  std::uint64_t nackCount = 0;
  std::optional<ReceiverReport> report;
  // The receiver's key-frame requests (PLI and FIR).
  std::uint64_t keyFrameRequests = 0;
  bool operator==(const SenderStats&) const = default;
};

struct BitrateBounds {
  std::int64_t floor = 0;
  std::int64_t ceiling = 0;
  bool operator==(const BitrateBounds&) const = default;
};

class BitrateController {
 public:
  // Loss at or above this backs off; below kLowLoss the rate may grow again.
  static constexpr double kHighLoss = 0.10;
  static constexpr double kLowLoss = 0.02;
  // A round trip this far above the lowest seen means packets are queueing on the path.
  static constexpr double kQueueingSeconds = 0.15;
  // Fewer packets than this between two polls say too little about loss.
  static constexpr std::uint64_t kMinPackets = 10;
  static constexpr MonotonicClock::duration kDecreaseInterval = std::chrono::seconds(1);
  static constexpr MonotonicClock::duration kHoldAfterDecrease = std::chrono::seconds(3);
  // Growth per second of clean feedback.
  static constexpr double kGrowthPerSecond = 0.08;

  BitrateController(BitrateBounds bounds, MonotonicClock::time_point now);

  // New bounds (the frame rate changed): the rate keeps its place between floor and ceiling.
  void setBounds(BitrateBounds bounds);
  // Takes the counters of one poll and returns the bitrate to encode at.
  std::int64_t update(const SenderStats& stats, MonotonicClock::time_point now);

  [[nodiscard]] std::int64_t bitrate() const { return bitrate_; }
  [[nodiscard]] const BitrateBounds& bounds() const { return bounds_; }

 private:
  void decreaseTo(double factor, MonotonicClock::time_point now);

  BitrateBounds bounds_;
  std::int64_t bitrate_;
  std::optional<SenderStats> last_;
  MonotonicClock::time_point lastUpdate_;
  std::optional<MonotonicClock::time_point> lastDecrease_;
  std::optional<double> minRoundTrip_;
};

}  // namespace ombrel
