// Time-limited TURN credentials in the REST form that coturn checks with its static-auth-secret:
// the username is "expiry:deviceId" (expiry in seconds since 1970) and the credential is the
// standard base64 of HMAC-SHA1(secret, username).
#pragma once

#include <cstdint>
#include <string>

namespace ombrel::cloud::TurnCredentials {

struct Credentials {
  std::string username;
  std::string credential;
};

[[nodiscard]] Credentials make(const std::string& secret, const std::string& deviceId,
                               std::int64_t expiryUnixSeconds);

}  // namespace ombrel::cloud::TurnCredentials
