// How a device introduces itself: this computer at sign-in, a phone when it asks to pair.
#pragma once

#include <string>

#include "TovrandKit/Protocol/DeviceKind.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct DeviceInfo {
  std::string id;
  std::string name;
  DeviceKind kind = DeviceKind::mac;
  // Standard base64 of the 65-byte uncompressed P-256 point.
  std::string publicKey;

  bool operator==(const DeviceInfo&) const = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static Decoded<DeviceInfo> fromJson(const Json& json);
};

// Shared by the records that carry a kind.
[[nodiscard]] Decoded<DeviceKind> deviceKindMember(const Json& object, std::string_view key);

}  // namespace ombrel
