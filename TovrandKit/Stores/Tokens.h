// The account tokens the API client signs its requests with, and their stored JSON form. The
// fields are secrets: nothing here formats them for a log line.
#pragma once

#include <optional>
#include <string>

#include "TovrandKit/Runtime/Clock.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct Tokens {
  std::string accessToken;
  std::string refreshToken;
  std::string accountId;
  std::string deviceId;
  // Stored as fractional seconds since 2001-01-01T00:00:00Z; survives a round trip exactly to the
  // microsecond.
  std::optional<WallClock::time_point> expiresAt;

  bool operator==(const Tokens&) const = default;

  // "expiresAt" is left out when there is no expiry.
  [[nodiscard]] Json toJson() const;
  // A missing or null "expiresAt" reads as no expiry.
  [[nodiscard]] static Decoded<Tokens> fromJson(const Json& json);
};

}  // namespace ombrel
