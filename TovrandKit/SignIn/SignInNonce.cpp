#include "TovrandKit/SignIn/SignInNonce.h"

#include <array>
#include <cstdint>
#include <span>

#include "TovrandKit/Identity/P256.h"
#include "TovrandKit/Runtime/Base64.h"

namespace ombrel::SignInNonce {

std::string make() {
  std::array<std::uint8_t, 32> bytes{};
  P256::randomBytes(bytes);
  return Base64::encodeURL(bytes);
}

std::string digest(std::string_view nonce) {
  auto hash =
      P256::sha256(std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
  return Base64::encodeURL(hash);
}

}  // namespace ombrel::SignInNonce
