// Standard base64 (RFC 4648, "+" and "/", "=" padding) for every byte field on the wire and on
// disk, and base64url without padding for the pairing link.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] Bytes toBytes(std::string_view text);
[[nodiscard]] std::string toString(std::span<const std::uint8_t> bytes);

namespace Base64 {

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
// Strict: padded to a multiple of 4, standard alphabet only, no white space.
[[nodiscard]] std::optional<Bytes> decode(std::string_view text);

// "+" → "-", "/" → "_", no "=".
[[nodiscard]] std::string encodeURL(std::span<const std::uint8_t> bytes);
// Reads base64url with or without padding; "+" and "/" are accepted too.
[[nodiscard]] std::optional<Bytes> decodeURL(std::string_view text);

}  // namespace Base64
}  // namespace ombrel
