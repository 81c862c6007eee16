// The fingerprint of a public key: SHA-256 of its 65 X9.63 bytes, all 32 bytes. A pairing link
// carries it so the phone can check the key that arrives later in the pairing result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "TovrandKit/Identity/P256.h"

namespace ombrel::Fingerprint {

[[nodiscard]] Digest of(std::span<const std::uint8_t> publicKey);
// Nothing when the text is not standard base64; the decoded bytes need not be a valid key.
[[nodiscard]] std::optional<Digest> ofBase64(std::string_view publicKeyBase64);

}  // namespace ombrel::Fingerprint
