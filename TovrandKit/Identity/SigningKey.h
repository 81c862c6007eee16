// A P-256 signing key: the public half as 65 X9.63 bytes, and raw 64-byte r‖s signatures over
// SHA-256 of the message. Keys are immutable; sign may run concurrently from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "TovrandKit/Identity/P256.h"

namespace ombrel {

class SigningKey {
 public:
  virtual ~SigningKey() = default;

  [[nodiscard]] virtual const Bytes& publicKeyData() const = 0;
  // Fails only when the key's backend refuses.
  [[nodiscard]] virtual std::expected<Bytes, KeyError> sign(
      std::span<const std::uint8_t> message) const = 0;
};

}  // namespace ombrel
