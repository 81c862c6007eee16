// One ICE server for the peer connection, as the account API lists it, and the STUN server used
// when that list cannot be had.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServer&) const = default;

  [[nodiscard]] Json toJson() const;
  // "urls" may be one string; "username" and "credential" may be absent or null.
  [[nodiscard]] static Decoded<IceServer> fromJson(const Json& json);

  [[nodiscard]] static std::vector<IceServer> fallback();
};

}  // namespace ombrel
