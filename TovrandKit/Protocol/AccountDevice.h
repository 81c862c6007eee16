// A device as the account API lists it: the reference cloud writes these, the host and the
// companion only read them.
#pragma once

#include <optional>
#include <string>

#include "TovrandKit/Protocol/DeviceKind.h"
#include "TovrandKit/Runtime/Clock.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct AccountDevice {
  std::string id;
  std::string name;
  DeviceKind kind = DeviceKind::phone;
  WallClock::time_point createdAt;
  std::optional<WallClock::time_point> lastSeenAt;
  bool online = false;

  bool operator==(const AccountDevice&) const = default;

  // Times are milliseconds since 1970 as JSON numbers (fractions allowed).
  [[nodiscard]] static Decoded<AccountDevice> fromJson(const Json& json);
  // The form the account API lists devices in; whole milliseconds are written as integers.
  [[nodiscard]] Json toJson() const;
};

}  // namespace ombrel
