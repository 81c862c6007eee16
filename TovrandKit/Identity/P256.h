// The P-256 / SHA-256 primitives behind identity, sealing and pairing, on OpenSSL 3, in the
// encodings the protocol fixes: 65-byte uncompressed (X9.63) public keys, 32-byte raw private
// scalars, 64-byte raw r‖s signatures. Anything else is refused, never converted. Pure functions;
// safe from any thread. Nothing here logs, and no error text carries key material.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "TovrandKit/Runtime/Base64.h"

using EVP_PKEY = struct evp_pkey_st;

namespace ombrel {

// A failure of the key backend. Its text names the step, never a key or a signature.
struct KeyError {
  std::string reason;
  bool operator==(const KeyError&) const = default;
};

using Digest = std::array<std::uint8_t, 32>;

namespace P256 {

inline constexpr std::size_t kPublicKeyBytes = 65;
inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// Keys are immutable once made, so copies share one OpenSSL object.
using Key = std::shared_ptr<EVP_PKEY>;

struct PrivateKey {
  Key key;
  Bytes publicKey;  // X9.63, 65 bytes
};

// A new key whose public point has the smaller of y and p − y, so that the point is also fully
// described by x alone (the scalar is negated when the generated point has the larger y).
[[nodiscard]] std::expected<PrivateKey, KeyError> generateCompact();
// From a raw big-endian scalar of exactly 32 bytes in [1, n − 1].
[[nodiscard]] std::expected<PrivateKey, KeyError> fromScalar(std::span<const std::uint8_t> scalar);
// The raw 32-byte scalar: a secret; callers wipe it when done.
[[nodiscard]] std::expected<Bytes, KeyError> scalarOf(const PrivateKey& key);

// Exactly 65 bytes, 0x04 then X and Y, each below p, on the curve and not the point at infinity.
[[nodiscard]] std::optional<Key> publicKey(std::span<const std::uint8_t> x963);
[[nodiscard]] bool isCompact(std::span<const std::uint8_t> x963);

// ECDSA with SHA-256 of the message, as raw r‖s.
[[nodiscard]] std::expected<Bytes, KeyError> sign(const Key& key,
                                                  std::span<const std::uint8_t> message);
// False for anything but a 64-byte r‖s that verifies.
[[nodiscard]] bool verify(const Key& publicKey, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> message);

[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Digest hmacSha256(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> message);
// Constant time in the contents; lengths are not secret.
[[nodiscard]] bool equalConstantTime(std::span<const std::uint8_t> a,
                                     std::span<const std::uint8_t> b);
// From the kernel's secure random source (getrandom).
void randomBytes(std::span<std::uint8_t> out);

}  // namespace P256
}  // namespace ombrel
