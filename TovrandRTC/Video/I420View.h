// A look at an I420 picture held elsewhere: its size and the three planes with their strides.
// Owns nothing; valid as long as the picture it points into.
#pragma once

#include <cstdint>

namespace ombrel {

struct I420View {
  std::int32_t width = 0;
  std::int32_t height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::int32_t strideY = 0;
  std::int32_t strideU = 0;
  std::int32_t strideV = 0;
};

}  // namespace ombrel
