/*
 * Builds a username from the expiry and the device id, then signs it with the shared secret, so
 * changing either part invalidates the credential.
 */
#include "TovrandCloud/TurnCredentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "TovrandKit/Runtime/Base64.h"

namespace ombrel::cloud::TurnCredentials {

Credentials make(const std::string& secret, const std::string& deviceId,
                 std::int64_t expiryUnixSeconds) {
  Credentials out;
  out.username = std::to_string(expiryUnixSeconds) + ":" + deviceId;
  // Large enough for any digest; HMAC reports the length used, 20 bytes for SHA-1.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(out.username.data()), out.username.size(), digest,
       &length);
  out.credential = Base64::encode(std::span<const std::uint8_t>(digest, length));
  return out;
}

}  // namespace ombrel::cloud::TurnCredentials
