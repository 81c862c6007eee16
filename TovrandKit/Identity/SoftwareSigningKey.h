// A P-256 private key held in this process's memory. Its persistent form is the raw 32-byte
// private scalar, which only IdentityStore asks for, to write it to the keychain.
#pragma once

#include "TovrandKit/Identity/SigningKey.h"

namespace ombrel {

class SoftwareSigningKey final : public SigningKey {
 public:
  // A new key with a compact-representable public point.
  [[nodiscard]] static std::expected<SoftwareSigningKey, KeyError> generate();
  [[nodiscard]] static std::expected<SoftwareSigningKey, KeyError> fromRawRepresentation(
      std::span<const std::uint8_t> scalar);

  // The private scalar, 32 bytes: a secret; wipe it when done.
  [[nodiscard]] std::expected<Bytes, KeyError> rawRepresentation() const;

  [[nodiscard]] const Bytes& publicKeyData() const override { return key_.publicKey; }
  [[nodiscard]] std::expected<Bytes, KeyError> sign(
      std::span<const std::uint8_t> message) const override;

 private:
  explicit SoftwareSigningKey(P256::PrivateKey key) : key_(std::move(key)) {}

  P256::PrivateKey key_;
};

}  // namespace ombrel
