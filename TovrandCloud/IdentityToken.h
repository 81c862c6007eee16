// Checks an identity token from the sign-in provider: a compact JWT signed RS256 by a key of the
// trusted set, issued by the provider for this service's client id, not expired, naming a subject.
// Pure: the key set and the time are passed in. The token itself is a secret: nothing here puts
// any part of it into an error or a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "TovrandCloud/Jwks.h"

namespace ombrel::cloud::IdentityToken {

inline constexpr std::string_view kIssuer = "https://appleid.apple.com";
inline constexpr std::string_view kAudience = "com.ombrel.signin";
// Real tokens are about a kilobyte; larger input is refused before it is decoded.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;
// Clock difference tolerated between the issuer and this service.
inline constexpr std::int64_t kLeewaySeconds = 30;
inline constexpr std::size_t kMaxSubjectBytes = 255;

enum class Rejection {
  malformed,  // not three base64url parts of JSON objects, or too large
  algorithm,  // anything but RS256 (none, HS256, ...) or a critical header
  unknownKey,
  signature,
  issuer,
  audience,
  expired,
  subject,
  nonce,  // does not echo the nonce of the sign-in that asked for it
};

// For the log: why a token was refused, never what it held.
[[nodiscard]] std::string_view describe(Rejection rejection);

struct Claims {
  std::string subject;
  std::optional<std::string> email;
  std::optional<std::string> nonce;
  // Until when the token is accepted (its expiry and the leeway), in seconds since 1970.
  std::int64_t acceptedUntil = 0;
};

// Signature, issuer, audience, expiry and subject; the nonce is not looked at.
[[nodiscard]] std::expected<Claims, Rejection> verify(std::string_view token, const Jwks& keys,
                                                      std::int64_t nowSeconds);
// As above, and the token's "nonce" must be `expectedNonce` (the digest the sign-in sent).
[[nodiscard]] std::expected<Claims, Rejection> verify(std::string_view token, const Jwks& keys,
                                                      std::int64_t nowSeconds,
                                                      std::string_view expectedNonce);

}  // namespace ombrel::cloud::IdentityToken
