// The pointer drawn into a persistent captured frame: what lies under it is kept, so that a move
// puts back those few pixels and draws the cursor anew instead of grabbing the screen again.
// Owned by one capture stream and used on its thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "TovrandRTC/Video/FrameRect.h"

namespace ombrel {

struct CursorImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t xhot = 0;
  std::int32_t yhot = 0;
  std::vector<std::uint32_t> argb;  // premultiplied, row after row
};

class CursorOverlay {
 public:
  // The part of the frame the drawn cursor covers now.
  [[nodiscard]] const std::optional<FrameRect>& covered() const { return covered_; }

  // Puts back the pixels under the drawn cursor; the rectangle that changed.
  std::optional<FrameRect> lift(std::uint8_t* bgrx, std::int32_t stride);
  // Keeps the pixels under the cursor with its hot spot at (x, y), then blends it over them;
  // the rectangle that changed, with where a cursor still drawn was lifted from (nothing when
  // the cursor lies outside the frame and none was drawn).
  std::optional<FrameRect> draw(std::uint8_t* bgrx, std::int32_t stride, std::int32_t width,
                                std::int32_t height, const CursorImage& cursor, std::int32_t x,
                                std::int32_t y);

 private:
  std::optional<FrameRect> covered_;
  std::vector<std::uint8_t> under_;
};

}  // namespace ombrel
