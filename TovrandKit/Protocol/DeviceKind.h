// What sort of device an account holds; a plain string on the wire, matched case-sensitively.
#pragma once

#include "TovrandKit/Protocol/EnumNames.h"

namespace ombrel {

enum class DeviceKind { mac, phone, tablet };

inline constexpr EnumNames<DeviceKind, 3> kDeviceKindNames{{"mac", "phone", "tablet"}};

[[nodiscard]] constexpr std::string_view toString(DeviceKind kind) {
  return kDeviceKindNames.name(kind);
}
[[nodiscard]] constexpr std::optional<DeviceKind> deviceKindFromString(std::string_view text) {
  return kDeviceKindNames.parse(text);
}

}  // namespace ombrel
