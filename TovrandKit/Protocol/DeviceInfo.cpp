/*
 * Writes a DeviceInfo as a JSON object and reads it back member by member, so the first missing or
 * invalid member ends decoding with its error.
 */
#include "TovrandKit/Protocol/DeviceInfo.h"

namespace ombrel {
Decoded<DeviceKind> deviceKindMember(const Json& object, std::string_view key) {
  return kDeviceKindNames.member(object, key);
}

Json DeviceInfo::toJson() const {
  // The order of these assignments shows in the written text, which a test compares exactly.
  Json json = Json::object();
  json["id"] = id;
  json["name"] = name;
  json["kind"] = toString(kind);
  json["publicKey"] = publicKey;
  return json;
}

Decoded<DeviceInfo> DeviceInfo::fromJson(const Json& json) {
  OMBREL_TRY(id, JsonCoding::string(json, "id"));
  OMBREL_TRY(name, JsonCoding::string(json, "name"));
  OMBREL_TRY(kind, deviceKindMember(json, "kind"));
  OMBREL_TRY(publicKey, JsonCoding::string(json, "publicKey"));
  return DeviceInfo{std::move(id), std::move(name), kind, std::move(publicKey)};
}

}  // namespace ombrel
