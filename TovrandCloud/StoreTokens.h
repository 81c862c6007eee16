// What both stores make of tokens: random tokens, and the SHA-256 that is kept in
// a token's place.
#pragma once

#include <cstdint>
#include <string>

namespace ombrel::cloud {

struct StoreTokens {
  static constexpr std::int64_t kRefreshTtlSeconds = 30LL * 24 * 3600;
  enum Kind : int { kAccess = 0, kRefresh = 1 };

  // 32 random bytes, base64url.
  [[nodiscard]] static std::string random();
  // The 32 bytes of SHA-256 of `token`.
  [[nodiscard]] static std::string hash(const std::string& token);
};

}  // namespace ombrel::cloud
