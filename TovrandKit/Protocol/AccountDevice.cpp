#include "TovrandKit/Protocol/AccountDevice.h"

#include <cmath>

#include "TovrandKit/Protocol/DeviceInfo.h"

namespace ombrel {
namespace {

// A time beyond what the wall clock takes from outside is refused rather than clamped: a device
// record that far off is not a device record.
Decoded<WallClock::time_point> readTime(const Json& value, std::string_view name) {
  constexpr double kMaxMillis = static_cast<double>(kWallTimeLimit.count()) / 1000.0;
  OMBREL_TRY(millis, JsonCoding::asNumber(value, name));
  // The limit applies to both sides of 1970, and the test comes before the conversion so that an
  // extreme number never reaches fromUnixMillis.
  if (std::fabs(millis) > kMaxMillis)
    return std::unexpected(JsonCoding::error(name, "out of range"));
  return fromUnixMillis(millis);
}

}  // namespace

Decoded<AccountDevice> AccountDevice::fromJson(const Json& json) {
  OMBREL_TRY(id, JsonCoding::string(json, "id"));
  OMBREL_TRY(name, JsonCoding::string(json, "name"));
  OMBREL_TRY(kind, deviceKindMember(json, "kind"));
  OMBREL_TRY(createdAtJson, JsonCoding::member(json, "createdAt"));
  OMBREL_TRY(createdAt, readTime(*createdAtJson, "createdAt"));
  AccountDevice device{std::move(id), std::move(name), kind, createdAt, {}, false};
  // Absent leaves lastSeenAt empty, but a value that is present and unreadable fails the whole
  // record instead of being dropped.
  if (const Json* lastSeen = JsonCoding::optionalMember(json, "lastSeenAt")) {
    OMBREL_TRY(time, readTime(*lastSeen, "lastSeenAt"));
    device.lastSeenAt = time;
  }
  if (const Json* online = JsonCoding::optionalMember(json, "online")) {
    OMBREL_TRY(value, JsonCoding::asBool(*online, "online"));
    device.online = value;
  }
  return device;
}

namespace {

// Whole milliseconds as an integer, as the store keeps them, so that the list reads the same to
// a reader that tells integers from fractions; a fraction only where there is one.
Json millis(WallClock::time_point t) {
  auto since = t.time_since_epoch();
  if (since % std::chrono::milliseconds(1) == WallClock::duration::zero()) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  }
  return std::chrono::duration<double, std::milli>(since).count();
}

}  // namespace

Json AccountDevice::toJson() const {
  Json json = {
      {"id", id}, {"name", name}, {"kind", toString(kind)}, {"createdAt", millis(createdAt)}};
  // An unknown time is left out rather than written as null, whereas online is written even when
  // false.
  if (lastSeenAt) json["lastSeenAt"] = millis(*lastSeenAt);
  json["online"] = online;
  return json;
}

}  // namespace ombrel
