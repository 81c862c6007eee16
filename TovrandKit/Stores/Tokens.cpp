/*
 * Converts the account tokens to and from their JSON object. The four strings are required, and
 * the first one missing or of another type ends decoding with its error; members with other names
 * are ignored.
 */
#include "TovrandKit/Stores/Tokens.h"

namespace ombrel {

Json Tokens::toJson() const {
  Json json = {{"accessToken", accessToken},
               {"refreshToken", refreshToken},
               {"accountId", accountId},
               {"deviceId", deviceId}};
  if (expiresAt) json["expiresAt"] = referenceSeconds(*expiresAt);
  return json;
}

Decoded<Tokens> Tokens::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonCoding::error("tokens", "expected an object"));
  OMBREL_TRY(access, JsonCoding::string(json, "accessToken"));
  OMBREL_TRY(refresh, JsonCoding::string(json, "refreshToken"));
  OMBREL_TRY(account, JsonCoding::string(json, "accountId"));
  OMBREL_TRY(device, JsonCoding::string(json, "deviceId"));
  Tokens tokens{std::move(access), std::move(refresh), std::move(account), std::move(device), {}};
  // Only absence or null is forgiven: an expiry that is present but not a number, such as "soon",
  // fails the whole record.
  if (const Json* expires = JsonCoding::optionalMember(json, "expiresAt")) {
    OMBREL_TRY(seconds, JsonCoding::asNumber(*expires, "expiresAt"));
    tokens.expiresAt = fromReferenceSeconds(seconds);
  }
  return tokens;
}

}  // namespace ombrel
