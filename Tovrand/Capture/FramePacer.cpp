#include "Tovrand/Capture/FramePacer.h"

#include <algorithm>

namespace ombrel {

FramePacer::FramePacer(std::int64_t frameRate)
    : interval_(
          std::chrono::nanoseconds(1'000'000'000 / std::clamp<std::int64_t>(frameRate, 1, 1000))),
      tolerance_(interval_ / 2) {}

void FramePacer::grabbed(Clock::time_point now) {
  // Credit is not saved up while nothing changes: after a pause the rate starts afresh.
  due_ = std::max(due_, now) + interval_;
}

}  // namespace ombrel
