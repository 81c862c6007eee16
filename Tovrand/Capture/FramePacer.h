// Paces a capture stream's grabs at its frame rate. A grab spends one frame interval of credit,
// earned at the frame rate, and may come up to half an interval early: with a strict "one
// interval since the last grab", a change that came a little late would push every later grab of
// a steadily changing screen back by as much, and such delays only add up until a whole frame is
// lost to them. The average rate stays the frame rate. Time is passed in; owned by one capture
// stream and used on its thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace ombrel {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(std::int64_t frameRate);

  // A grab at or after this time keeps to the rate.
  [[nodiscard]] Clock::time_point earliestGrab() const { return due_ - tolerance_; }
  void grabbed(Clock::time_point now);

  [[nodiscard]] Clock::duration interval() const { return interval_; }

 private:
  Clock::duration interval_;
  Clock::duration tolerance_;
  // When the next grab would come at exactly the frame rate.
  Clock::time_point due_{};
};

}  // namespace ombrel
