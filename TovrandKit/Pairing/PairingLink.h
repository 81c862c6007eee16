// The one-time pairing link shown as a QR code or copied as text:
// ombrel://pair?v=1&mac=…&fp=…&s=…&name=…, with the fingerprint and the secret in base64url. It
// carries the pairing secret: never log it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TovrandKit/Identity/P256.h"

namespace ombrel {

struct PairingLink {
  std::string macId;
  Digest fingerprint{};
  Digest secret{};
  std::string macName;

  bool operator==(const PairingLink&) const = default;

  // Query values are percent-encoded where the query does not allow them; "+" stays as it is.
  [[nodiscard]] std::string url() const;
  // Nothing unless scheme "ombrel", host "pair", v=1, a non-empty mac and 32-byte fp and s; the
  // first item of each name counts. A missing or value-less name reads as "Mac".
  [[nodiscard]] static std::optional<PairingLink> parse(std::string_view url);
};

}  // namespace ombrel
