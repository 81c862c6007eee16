// Stand-in until the protocol's IceCandidateInfo is on main.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
namespace ombrel {
struct IceCandidateInfo {
  std::string sdp;
  std::optional<std::string> sdpMid;
  std::int32_t sdpMLineIndex = 0;
  bool operator==(const IceCandidateInfo&) const = default;
};
}  // namespace ombrel
