/*
 * Turns successive polls of cumulative sender counters into one encoding bitrate, which starts at
 * the ceiling. update() compares each poll with the one before it and then backs off, grows or
 * holds, while decreaseTo() lets a back-off through at most once per interval. setBounds()
 * rescales the current rate and leaves the feedback history alone. The floor must not exceed the
 * ceiling, because std::clamp requires ordered limits.
 */
#include "TovrandRTC/Peer/BitrateController.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ombrel {

namespace {

double seconds(MonotonicClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

BitrateController::BitrateController(BitrateBounds bounds, MonotonicClock::time_point now)
    : bounds_(bounds), bitrate_(bounds.ceiling), lastUpdate_(now) {}

void BitrateController::setBounds(BitrateBounds bounds) {
  const auto oldSpan = bounds_.ceiling - bounds_.floor;
  // An empty old range has no place to keep, so the rate goes to the new ceiling.
  const double place =
      oldSpan > 0 ? static_cast<double>(bitrate_ - bounds_.floor) / static_cast<double>(oldSpan)
                  : 1.0;
  bounds_ = bounds;
  bitrate_ = std::clamp<std::int64_t>(
      bounds.floor + std::llround(place * static_cast<double>(bounds.ceiling - bounds.floor)),
      bounds.floor, bounds.ceiling);
}

void BitrateController::decreaseTo(double factor, MonotonicClock::time_point now) {
  // One back-off per interval: the next poll still shows the loss of the old rate.
  if (lastDecrease_ && now - *lastDecrease_ < kDecreaseInterval) return;
  bitrate_ =
      std::max(bounds_.floor, static_cast<std::int64_t>(static_cast<double>(bitrate_) * factor));
  lastDecrease_ = now;
}

std::int64_t BitrateController::update(const SenderStats& stats, MonotonicClock::time_point now) {
  const auto elapsed = now - lastUpdate_;
  lastUpdate_ = now;
  auto previous = std::exchange(last_, stats);
  const bool newReport =
      stats.report && (!previous || !previous->report ||
                       stats.report->highestSequence != previous->report->highestSequence);
  bool queueing = false;
  if (newReport) {
    if (auto rtt = stats.report->roundTripSeconds; rtt && *rtt > 0) {
      // The minimum takes in this sample first, so the first round trip measured never counts as a
      // queue. With 0.05 s and then 0.30 s, the second is 0.25 s above the lowest and does.
      minRoundTrip_ = std::min(minRoundTrip_.value_or(*rtt), *rtt);
      queueing = *rtt - *minRoundTrip_ >= kQueueingSeconds;
    }
  }
  // The first poll, or counters that went back (a new sender): nothing to compare with yet.
  if (!previous || stats.packetsSent < previous->packetsSent) return bitrate_;

  const auto packets = stats.packetsSent - previous->packetsSent;
  const auto nacks =
      stats.nackCount >= previous->nackCount ? stats.nackCount - previous->nackCount : 0;
  std::optional<double> loss;
  if (packets >= kMinPackets) {
    loss = std::min(1.0, static_cast<double>(nacks) / static_cast<double>(packets));
  }
  // The larger of the two loss signals counts, not their sum, so the same lost packets are not
  // added twice.
  if (newReport) {
    loss = std::max(loss.value_or(0.0), std::clamp(stats.report->fractionLost, 0.0, 1.0));
  }

  if (loss && *loss >= kHighLoss) {
    // A loss of 0.2 gives a factor of 0.9; from 0.5 upwards the cut stays at a quarter.
    decreaseTo(1.0 - 0.5 * std::min(*loss, 0.5), now);
  } else if (queueing) {
    decreaseTo(0.85, now);
  } else if (loss && *loss < kLowLoss &&
             (!lastDecrease_ || now - *lastDecrease_ >= kHoldAfterDecrease)) {
    // A long silence between polls is not a long stretch of clean feedback.
    const double grownFor = std::min(seconds(elapsed), 2.0);
    bitrate_ = std::min<std::int64_t>(
        bounds_.ceiling,
        std::llround(static_cast<double>(bitrate_) * (1.0 + kGrowthPerSecond * grownFor)));
  }
  bitrate_ = std::clamp(bitrate_, bounds_.floor, bounds_.ceiling);
  return bitrate_;
}

}  // namespace ombrel
