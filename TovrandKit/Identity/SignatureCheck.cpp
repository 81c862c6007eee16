/*
 * Decodes the key text, builds a P-256 key from the bytes and only then checks the signature; the
 * first step that fails ends it with false.
 */
#include "TovrandKit/Identity/SignatureCheck.h"

#include "TovrandKit/Identity/P256.h"

namespace ombrel::SignatureCheck {

bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
            std::string_view publicKeyBase64) {
  auto bytes = Base64::decode(publicKeyBase64);
  if (!bytes) return false;
  auto key = P256::publicKey(*bytes);
  if (!key) return false;
  return P256::verify(*key, signature, data);
}

}  // namespace ombrel::SignatureCheck
