// What the video sender does once the screen goes quiet: a burst of changes whose last frames the
// rate buffer held back (coarse, to fit) is sent once more with room to spend, so the still
// picture ends up sharp; a burst of small frames (a caret, a pointer) was already at full quality
// and is left alone. Checked every kCheckInterval by the video sender on the main thread, with
// everything it looks at passed in: no clock, no encoder, no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ombrel::QuietScreen {

// A screen that delivered no frame for this long has gone quiet.
inline constexpr std::chrono::milliseconds kCheckInterval{200};
// The once-more frame may use this many normal rate buffers: the detail the last busy frames
// could not afford is sent in one go.
inline constexpr std::int64_t kOnceMoreBufferFactor = 4;
// x264's largest rate buffer.
inline constexpr std::int64_t kMaxRateBufferMillis = 10'000;
// Only a burst whose largest frame took at least this share of the rate buffer was held back by
// it.
inline constexpr double kHeldBackShare = 0.5;

// One check, kCheckInterval after the one before.
struct Check {
  // Whether the source pushed any frame since the check before.
  bool framesSince = false;
  // What the check before decided: the burst before this quiet spell is dealt with.
  bool settledBefore = false;
  bool connected = false;
  std::int64_t bitrate = 0;                  // bits per second, as the encoder runs now
  std::int64_t rateBufferMillis = 0;         // the normal rate buffer at the frame rate
  std::int64_t encoderRateBufferMillis = 0;  // the encoder's rate buffer now
  std::uint64_t largestFrame = 0;            // bytes, the largest encoded since last reset
  bool operator==(const Check&) const = default;
};

struct Decision {
  // The same picture goes to the encoder once more.
  bool onceMore = false;
  // The rate buffer to give the encoder, when it changes.
  std::optional<std::int64_t> rateBufferMillis;
  // The largest frame starts over: the burst it measured is dealt with.
  bool resetLargestFrame = false;
  // Passed to the next check as `settledBefore`.
  bool settled = false;
  bool operator==(const Decision&) const = default;
};

[[nodiscard]] Decision decide(const Check& check);

}  // namespace ombrel::QuietScreen
