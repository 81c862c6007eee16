// Checks a raw 64-byte P-256 signature against a public key given as standard base64 of its 65
// X9.63 bytes. Answers only true or false: any malformed input (not base64, a compressed or
// off-curve key, a DER or wrongly sized signature) is false.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ombrel::SignatureCheck {

[[nodiscard]] bool verify(std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> data, std::string_view publicKeyBase64);

}  // namespace ombrel::SignatureCheck
