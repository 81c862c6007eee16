/*
 * Blends a cursor into a BGRX frame so that it can be undone exactly. draw() saves the pixels of
 * the clipped rectangle, tightly packed, in under_ and records the rectangle in covered_; lift()
 * copies them back. Both calls must get the same buffer and stride. New screen content under the
 * cursor has to be written after lift() and before draw(), or the next lift() would overwrite it
 * with old pixels.
 */
#include "Tovrand/Capture/CursorOverlay.h"

#include <cstring>
#include <utility>

namespace ombrel {

std::optional<FrameRect> CursorOverlay::lift(std::uint8_t* bgrx, std::int32_t stride) {
  // Clearing covered_ here makes a second lift return nothing instead of writing stale pixels.
  auto covered = std::exchange(covered_, std::nullopt);
  if (!covered) return std::nullopt;
  const auto rowBytes = static_cast<std::size_t>(covered->width) * 4;
  for (std::int32_t row = 0; row < covered->height; ++row) {
    std::memcpy(bgrx + static_cast<std::ptrdiff_t>(covered->y + row) * stride +
                    static_cast<std::ptrdiff_t>(covered->x) * 4,
                under_.data() + row * rowBytes, rowBytes);
  }
  return covered;
}

std::optional<FrameRect> CursorOverlay::draw(std::uint8_t* bgrx, std::int32_t stride,
                                             std::int32_t width, std::int32_t height,
                                             const CursorImage& cursor, std::int32_t x,
                                             std::int32_t y) {
  // A cursor still drawn is lifted first; its rectangle is part of what changed.
  auto lifted = lift(bgrx, stride);
  const FrameRect whole{x - cursor.xhot, y - cursor.yhot, cursor.width, cursor.height};
  auto area = intersection(whole, FrameRect{0, 0, width, height});
  // An image with too few pixels would be read past its end. The old cursor is already gone by
  // now, so its rectangle is still reported.
  if (!area || cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height) {
    return lifted;
  }
  const auto rowBytes = static_cast<std::size_t>(area->width) * 4;
  under_.resize(rowBytes * static_cast<std::size_t>(area->height));
  for (std::int32_t row = 0; row < area->height; ++row) {
    std::uint8_t* out =
        bgrx + static_cast<std::ptrdiff_t>(area->y + row) * stride + std::ptrdiff_t{area->x} * 4;
    std::memcpy(under_.data() + row * rowBytes, out, rowBytes);
    // Clipping at the left or top skips image pixels: with whole.x = -1, reading starts at column
    // 1.
    const auto* in = cursor.argb.data() +
                     static_cast<std::ptrdiff_t>(area->y - whole.y + row) * cursor.width +
                     (area->x - whole.x);
    for (std::int32_t column = 0; column < area->width; ++column, out += 4) {
      const std::uint32_t argb = in[column];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      const std::uint32_t keep = 255 - alpha;
      // Colours are premultiplied, so only the background is scaled: 128 at alpha 128 over 200
      // gives 128 + 99 = 227.
      out[0] = static_cast<std::uint8_t>((argb & 0xFF) + out[0] * keep / 255);
      out[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + out[1] * keep / 255);
      out[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + out[2] * keep / 255);
    }
  }
  covered_ = area;
  if (!lifted) return area;
  const FrameRect both[] = {*lifted, *area};
  return boundingBox(both);
}

}  // namespace ombrel
