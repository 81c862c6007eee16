// A small 8-bit grey image (0 black, 255 white), rows top to bottom: the pairing QR code as the
// views and the terminal draw it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrel {

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height, row-major

  [[nodiscard]] std::uint8_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
  [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }

  friend bool operator==(const GreyImage&, const GreyImage&) = default;
};

}  // namespace ombrel
