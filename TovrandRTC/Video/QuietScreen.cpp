#include "TovrandRTC/Video/QuietScreen.h"

#include <algorithm>

namespace ombrel::QuietScreen {

Decision decide(const Check& check) {
  Decision decision;
  const bool quiet = !check.framesSince;
  if (quiet && !check.settledBefore && check.connected) {
    const double bufferBytes =
        double(check.bitrate) / 1000.0 * double(check.rateBufferMillis) / 8.0;
    decision.onceMore = double(check.largestFrame) >= kHeldBackShare * bufferBytes;
  }
  if (decision.onceMore) {
    // One frame, not a stream: the next check puts the normal buffer back.
    decision.rateBufferMillis =
        std::min(check.rateBufferMillis * kOnceMoreBufferFactor, kMaxRateBufferMillis);
  } else if (check.encoderRateBufferMillis != check.rateBufferMillis) {
    // The once-more frame went out before this check.
    decision.rateBufferMillis = check.rateBufferMillis;
  }
  // The once-more frame is not part of the next burst; before the connection is up the burst
  // waits for it.
  decision.settled = quiet && (check.settledBefore || check.connected);
  decision.resetLargestFrame = decision.settled;
  return decision;
}

}  // namespace ombrel::QuietScreen
