/*
 * Turns a paired device into its JSON object and back. The kind travels as its name and the
 * pairing time as a number of reference seconds; decoding ends with an error at the first member
 * that is missing or of the wrong type.
 */
#include "TovrandKit/Stores/PairedPeer.h"

namespace ombrel {

Json PairedPeer::toJson() const {
  return {{"deviceId", deviceId},
          {"name", name},
          {"kind", std::string(toString(kind))},
          {"publicKey", publicKey},
          {"pairedAt", referenceSeconds(pairedAt)}};
}

Decoded<PairedPeer> PairedPeer::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonCoding::error("", "expected an object"));
  OMBREL_TRY(deviceId, JsonCoding::string(json, "deviceId"));
  OMBREL_TRY(name, JsonCoding::string(json, "name"));
  OMBREL_TRY(kind, kDeviceKindNames.member(json, "kind"));
  OMBREL_TRY(publicKey, JsonCoding::string(json, "publicKey"));
  OMBREL_TRY(pairedAt, JsonCoding::number(json, "pairedAt"));
  return PairedPeer{std::move(deviceId), std::move(name), kind, std::move(publicKey),
                    fromReferenceSeconds(pairedAt)};
}

}  // namespace ombrel
