// One ICE candidate as it travels inside a session message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

// One ICE candidate in the W3C form.
struct IceCandidateInfo {
  std::string sdp;
  std::optional<std::string> sdpMid;
  std::int32_t sdpMLineIndex = 0;

  bool operator==(const IceCandidateInfo&) const = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static Decoded<IceCandidateInfo> fromJson(const Json& json);
};

}  // namespace ombrel
