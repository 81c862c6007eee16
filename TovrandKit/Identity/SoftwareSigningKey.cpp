/*
 * Keeps a P256 private key behind the SigningKey interface. A factory gives out an object only
 * once P256 has produced a key, and otherwise passes its error on, so signing and export can use
 * the stored key without checking it again.
 */
#include "TovrandKit/Identity/SoftwareSigningKey.h"

namespace ombrel {

std::expected<SoftwareSigningKey, KeyError> SoftwareSigningKey::generate() {
  auto key = P256::generateCompact();
  if (!key) return std::unexpected(key.error());
  return SoftwareSigningKey(std::move(*key));
}

std::expected<SoftwareSigningKey, KeyError> SoftwareSigningKey::fromRawRepresentation(
    std::span<const std::uint8_t> scalar) {
  auto key = P256::fromScalar(scalar);
  if (!key) return std::unexpected(key.error());
  return SoftwareSigningKey(std::move(*key));
}

std::expected<Bytes, KeyError> SoftwareSigningKey::rawRepresentation() const {
  return P256::scalarOf(key_);
}

std::expected<Bytes, KeyError> SoftwareSigningKey::sign(
    std::span<const std::uint8_t> message) const {
  return P256::sign(key_.key, message);
}

}  // namespace ombrel
