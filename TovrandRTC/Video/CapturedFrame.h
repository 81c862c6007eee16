// One captured screen picture as the capturer hands it to the video source, valid only during
// the call that hands it over.
#pragma once

#include <cstdint>
#include <span>

#include "TovrandRTC/Video/FrameRect.h"

namespace ombrel {

struct CapturedFrame {
  const std::uint8_t* bgrx = nullptr;  // 32-bit B, G, R, unused, row after row
  std::int32_t stride = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t timestampNs = 0;  // steady clock, when the grab of this frame began
  // What differs from the frame before; empty when unknown or everything.
  std::span<const FrameRect> changed;
};

}  // namespace ombrel
