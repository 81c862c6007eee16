#include "Tovrand/Pairing/QRCode.h"

#include <qrencode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "TovrandKit/Runtime/CHandle.h"

namespace ombrel::QRCode {
std::optional<GreyImage> encode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Byte mode for the whole text, as readers expect of a URL; encodeString would switch modes.
  CHandle<QRcode, QRcode_free> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;

  const int modules = code->width;
  const int side = modules + 2 * kQuietZone;
  GreyImage image{side, side,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side, 255)};
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of each module is its colour; the other bits say what the module is for.
      if (code->data[static_cast<std::size_t>(y) * modules + x] & 1) {
        image.pixels[static_cast<std::size_t>(y + kQuietZone) * side + (x + kQuietZone)] = 0;
      }
    }
  }
  return image;
}

std::optional<GreyImage> scaled(const GreyImage& image, int edge) {
  if (image.empty() || edge <= 0 || edge > kMaxEdge) return std::nullopt;
  // Destination pixel d samples source pixel d * width / edge: the inverse of the uniform scale.
  const auto sourceWidth = static_cast<std::int64_t>(image.width);
  const auto height = static_cast<int>(
      std::max<std::int64_t>(1, static_cast<std::int64_t>(image.height) * edge / image.width));
  if (height > kMaxEdge) return std::nullopt;
  GreyImage out{edge, height, std::vector<std::uint8_t>(static_cast<std::size_t>(edge) * height)};
  for (int y = 0; y < height; ++y) {
    const auto sy = static_cast<int>(static_cast<std::int64_t>(y) * sourceWidth / edge);
    for (int x = 0; x < edge; ++x) {
      const auto sx = static_cast<int>(static_cast<std::int64_t>(x) * sourceWidth / edge);
      out.pixels[static_cast<std::size_t>(y) * edge + x] = image.at(sx, sy);
    }
  }
  return out;
}

}  // namespace ombrel::QRCode
