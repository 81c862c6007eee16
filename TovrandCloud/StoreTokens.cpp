/*
 * Makes random tokens with OpenSSL and hashes them with SHA-256; both functions are static and
 * keep no state.
 */
#include "TovrandCloud/StoreTokens.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "TovrandKit/Runtime/Base64.h"

namespace ombrel::cloud {

std::string StoreTokens::random() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random source");
  }
  return Base64::encodeURL(bytes);
}

std::string StoreTokens::hash(const std::string& token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // Raw bytes, not hex: zeros may occur inside, so the length is passed and callers must not treat
  // the result as a C string.
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace ombrel::cloud
