// The reconnect delay: doubling from `base` to `cap` seconds, scaled by a jitter in [0, 1] so
// that the delay for an attempt lies between half and all of its nominal value.
#pragma once

#include <chrono>

namespace ombrel {

struct Backoff {
  double base = 0.5;
  double cap = 30;

  // Seconds to wait before the zero-based `attempt`.
  [[nodiscard]] double delay(int attempt, double jitter) const;
  [[nodiscard]] std::chrono::nanoseconds delayDuration(int attempt, double jitter) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(delay(attempt, jitter) * 1e9));
  }
};

}  // namespace ombrel
