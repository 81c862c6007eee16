// Checks an identity token from a sign-in provider: a compact JWT signed by a key of the trusted
// set with an algorithm the provider may use, issued by that provider for this service's client
// id, not expired, naming a subject. The provider's rules are passed in (Apple's are fixed here;
// OpenID Connect issuers come from the command line). Pure: the key set and the time are passed in.
// The token itself is a secret: nothing here puts any part of it into an error or a log line.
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

// What one provider's tokens must be. The strings are the caller's and outlive the check.
struct Expectations {
  std::string_view issuer;
  std::string_view audience;
  bool allowES256 = false;  // besides RS256
  // An "iat" that is present and not in the future (beyond the leeway).
  bool requireIssuedAt = false;
  // With several audiences, an "azp" naming this client (OpenID Connect Core 3.1.3.7).
  bool checkAuthorizedParty = false;
};

// Sign in with Apple: RS256, the provider's issuer and this service's client id.
inline constexpr Expectations kApple{kIssuer, kAudience, false, false, false};
// A configured OpenID Connect issuer: RS256 or ES256, "iat" and "azp" checked.
[[nodiscard]] constexpr Expectations openIdConnect(std::string_view issuer,
                                                   std::string_view clientId) {
  return Expectations{issuer, clientId, true, true, true};
}

enum class Rejection {
  malformed,  // not three base64url parts of JSON objects, or too large
  algorithm,  // not one the provider may use (none, HS256, ...) or a critical header
  unknownKey,
  signature,
  issuer,
  audience,
  expired,
  issuedAt,  // missing or in the future, where the provider's tokens must carry it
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

// The token's "iss" before anything is checked: which provider's rules apply. Nothing else may
// be read from an unverified token.
[[nodiscard]] std::optional<std::string> unverifiedIssuer(std::string_view token);

// Signature, issuer, audience, expiry and subject; the nonce is not looked at.
[[nodiscard]] std::expected<Claims, Rejection> verify(std::string_view token, const Jwks& keys,
                                                      std::int64_t nowSeconds);
// As above, and the token's "nonce" must be `expectedNonce` (the digest the sign-in sent).
[[nodiscard]] std::expected<Claims, Rejection> verify(std::string_view token, const Jwks& keys,
                                                      std::int64_t nowSeconds,
                                                      std::string_view expectedNonce);
// By the given provider's rules, the nonce included.
[[nodiscard]] std::expected<Claims, Rejection> verify(std::string_view token, const Jwks& keys,
                                                      std::int64_t nowSeconds,
                                                      const Expectations& expected,
                                                      std::string_view expectedNonce);

}  // namespace ombrel::cloud::IdentityToken
