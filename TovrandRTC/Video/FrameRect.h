// A rectangle of a frame in pixels, as the capturer reports what changed between two frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace ombrel {

struct FrameRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const FrameRect&) const = default;
};

// Nothing when the two do not overlap.
[[nodiscard]] inline std::optional<FrameRect> intersection(const FrameRect& a, const FrameRect& b) {
  const auto left = std::max(a.x, b.x);
  const auto top = std::max(a.y, b.y);
  const auto right = std::min(a.x + a.width, b.x + b.width);
  const auto bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return FrameRect{left, top, right - left, bottom - top};
}

[[nodiscard]] inline FrameRect boundingBox(std::span<const FrameRect> rects) {
  if (rects.empty()) return {};
  auto left = rects.front().x, top = rects.front().y;
  auto right = left + rects.front().width, bottom = top + rects.front().height;
  for (const auto& r : rects) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  return {left, top, right - left, bottom - top};
}

// Grown to even coordinates and sides, as 4:2:0 chroma needs, and clipped to the frame.
[[nodiscard]] inline FrameRect evenAligned(const FrameRect& r, std::int32_t width,
                                           std::int32_t height) {
  const auto left = std::max<std::int32_t>(0, r.x & ~1);
  const auto top = std::max<std::int32_t>(0, r.y & ~1);
  const auto right = std::min(width, (r.x + r.width + 1) & ~1);
  const auto bottom = std::min(height, (r.y + r.height + 1) & ~1);
  return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

}  // namespace ombrel
