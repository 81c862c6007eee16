/*
 * Joins an id and a signing key into one identity, and derives from the two the public key text
 * and the device description.
 */
#include "TovrandKit/Identity/DeviceIdentity.h"

#include <utility>

#include "TovrandKit/Identity/SoftwareSigningKey.h"
#include "TovrandKit/Identity/Uuid.h"

namespace ombrel {

DeviceIdentity::DeviceIdentity(std::string id, std::shared_ptr<const SigningKey> key)
    : id_(std::move(id)), key_(std::move(key)) {}

std::expected<DeviceIdentity, KeyError> DeviceIdentity::makeEphemeral() {
  auto key = SoftwareSigningKey::generate();
  // Leaving here on failure means no identity is ever built around a missing key.
  if (!key) return std::unexpected(key.error());
  return DeviceIdentity(Uuid::random(), std::make_shared<SoftwareSigningKey>(std::move(*key)));
}

std::string DeviceIdentity::publicKeyBase64() const {
  return Base64::encode(key_->publicKeyData());
}

DeviceInfo DeviceIdentity::deviceInfo(std::string name, DeviceKind kind) const {
  return DeviceInfo{id_, std::move(name), kind, publicKeyBase64()};
}

}  // namespace ombrel
