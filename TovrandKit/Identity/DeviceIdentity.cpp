/*
 * Builds a device identity from a random id and a generated or supplied signing key, and derives
 * the public key text and the device record from it.
 */
#include "TovrandKit/Identity/DeviceIdentity.h"

#include <array>
#include <utility>

#include "TovrandKit/Identity/SoftwareSigningKey.h"

namespace ombrel {

// key must not be null, because the methods dereference it without a check.
DeviceIdentity::DeviceIdentity(std::string id, std::shared_ptr<const SigningKey> key)
    : id_(std::move(id)), key_(std::move(key)) {}

std::expected<DeviceIdentity, KeyError> DeviceIdentity::makeEphemeral() {
  auto key = SoftwareSigningKey::generate();
  if (!key) return std::unexpected(key.error());
  return DeviceIdentity(newDeviceId(), std::make_shared<SoftwareSigningKey>(std::move(*key)));
}

std::string DeviceIdentity::publicKeyBase64() const {
  return Base64::encode(key_->publicKeyData());
}

DeviceInfo DeviceIdentity::deviceInfo(std::string name, DeviceKind kind) const {
  return DeviceInfo{id_, std::move(name), kind, publicKeyBase64()};
}

std::string newDeviceId() {
  std::array<std::uint8_t, 16> bytes{};
  P256::randomBytes(bytes);
  // The top four bits hold the version, and the top two bits of byte 8 the variant: 0xff becomes
  // 0x4f here and 0xbf on the next line.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 15];
  }
  return id;
}

}  // namespace ombrel
