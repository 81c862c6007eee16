#include "TovrandKit/Protocol/AccountDevice.h"

#include "TovrandKit/Protocol/DeviceInfo.h"

namespace ombrel {

Decoded<AccountDevice> AccountDevice::fromJson(const Json& json) {
  OMBREL_TRY(id, JsonCoding::string(json, "id"));
  OMBREL_TRY(name, JsonCoding::string(json, "name"));
  OMBREL_TRY(kind, deviceKindMember(json, "kind"));
  OMBREL_TRY(createdAt, JsonCoding::number(json, "createdAt"));
  AccountDevice device{std::move(id), std::move(name), kind, fromUnixMillis(createdAt), {}, false};
  if (const Json* lastSeen = JsonCoding::optionalMember(json, "lastSeenAt")) {
    OMBREL_TRY(millis, JsonCoding::asNumber(*lastSeen, "lastSeenAt"));
    device.lastSeenAt = fromUnixMillis(millis);
  }
  if (const Json* online = JsonCoding::optionalMember(json, "online")) {
    OMBREL_TRY(value, JsonCoding::asBool(*online, "online"));
    device.online = value;
  }
  return device;
}

namespace {

double millis(WallClock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

}  // namespace

Json AccountDevice::toJson() const {
  Json json = {
      {"id", id}, {"name", name}, {"kind", toString(kind)}, {"createdAt", millis(createdAt)}};
  if (lastSeenAt) json["lastSeenAt"] = millis(*lastSeenAt);
  json["online"] = online;
  return json;
}

}  // namespace ombrel
