// The string-valued enumerations that session messages carry.
#pragma once

#include <optional>

#include "TovrandKit/Protocol/EnumNames.h"

namespace ombrel {

enum class SessionMode { screen };
inline constexpr EnumNames<SessionMode, 1> kSessionModeNames{{"screen"}};

// The host itself only ever sends permissionsMissing; the others are part of the protocol.
enum class DenyReason { notPaired, busy, permissionsMissing };
inline constexpr EnumNames<DenyReason, 3> kDenyReasonNames{
    {"notPaired", "busy", "permissionsMissing"}};

enum class EndReason { userEnded, replaced, hostQuit, error };
inline constexpr EnumNames<EndReason, 4> kEndReasonNames{
    {"userEnded", "replaced", "hostQuit", "error"}};

[[nodiscard]] constexpr std::string_view toString(SessionMode v) {
  return kSessionModeNames.name(v);
}
[[nodiscard]] constexpr std::string_view toString(DenyReason v) {
  return kDenyReasonNames.name(v);
}
[[nodiscard]] constexpr std::string_view toString(EndReason v) {
  return kEndReasonNames.name(v);
}
[[nodiscard]] constexpr std::optional<SessionMode> sessionModeFromString(std::string_view s) {
  return kSessionModeNames.parse(s);
}
[[nodiscard]] constexpr std::optional<DenyReason> denyReasonFromString(std::string_view s) {
  return kDenyReasonNames.parse(s);
}
[[nodiscard]] constexpr std::optional<EndReason> endReasonFromString(std::string_view s) {
  return kEndReasonNames.parse(s);
}

}  // namespace ombrel
