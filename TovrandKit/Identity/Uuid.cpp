#include "TovrandKit/Identity/Uuid.h"

#include <array>
#include <cstdint>

#include "TovrandKit/Identity/P256.h"

namespace ombrel::Uuid {

std::string random() {
  std::array<std::uint8_t, 16> bytes{};
  P256::randomBytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 15];
  }
  return id;
}

}  // namespace ombrel::Uuid
