// The remote side scrolls in pixels, window systems in wheel steps: what each scroll adds up to,
// per axis, with the pixels that make no full step kept for the next. One per event poster, on
// its thread.
#pragma once

#include <cstdint>

namespace ombrel {

class WheelSteps {
 public:
  // One wheel step stands for this many pixels of the remote side's scroll.
  static constexpr std::int64_t kStepPixels = 40;

  struct Steps {
    std::int64_t x = 0;
    std::int64_t y = 0;
  };
  // Positive dy scrolls toward the top, positive dx to the left, and so do the steps.
  [[nodiscard]] Steps add(std::int64_t dx, std::int64_t dy) {
    return {take(remainderX_, dx), take(remainderY_, dy)};
  }

 private:
  static std::int64_t take(std::int64_t& remainder, std::int64_t pixels) {
    remainder += pixels;
    const auto steps = remainder / kStepPixels;
    remainder -= steps * kStepPixels;
    return steps;
  }

  std::int64_t remainderX_ = 0;
  std::int64_t remainderY_ = 0;
};

}  // namespace ombrel
