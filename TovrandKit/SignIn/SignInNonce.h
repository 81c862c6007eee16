// The nonce that ties an identity token to the sign-in that asked for it. The signing-in client
// keeps a random value to itself; the authorization request carries only its digest, which the
// provider writes into the token; the client then hands the cloud the token and the value. A token
// picked up on its way (a callback URL in a log, a browser's history) is of no use without the
// value. Pure functions; the value is a secret like the token.
#pragma once

#include <string>
#include <string_view>

namespace ombrel::SignInNonce {

// 32 bytes from the secure random source, base64url without padding.
[[nodiscard]] std::string make();
// What the authorization request and the token carry: base64url (no padding) of SHA-256 of the
// value's UTF-8 bytes.
[[nodiscard]] std::string digest(std::string_view nonce);

}  // namespace ombrel::SignInNonce
