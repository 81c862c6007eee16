/*
 * Hashes public key bytes with SHA-256, decoding them from base64 first when they arrive as text.
 */
#include "TovrandKit/Identity/Fingerprint.h"

namespace ombrel::Fingerprint {

Digest of(std::span<const std::uint8_t> publicKey) {
  return P256::sha256(publicKey);
}

std::optional<Digest> ofBase64(std::string_view publicKeyBase64) {
  auto bytes = Base64::decode(publicKeyBase64);
  if (!bytes) return std::nullopt;
  return of(*bytes);
}

}  // namespace ombrel::Fingerprint
