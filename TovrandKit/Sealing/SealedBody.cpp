/*
 * Converts the signed content of a message to and from JSON, with the same four member names in
 * both directions.
 */
#include "TovrandKit/Sealing/SealedBody.h"

namespace ombrel {

Json SealedBody::toJson() const {
  return {{"from", from}, {"to", to}, {"ts", ts}, {"message", message.toJson()}};
}

Decoded<SealedBody> SealedBody::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonCoding::error("", "expected an object"));
  // Members are read in turn and the first one that fails ends the decoding, so a partly filled
  // body is never returned.
  OMBREL_TRY(from, JsonCoding::string(json, "from"));
  OMBREL_TRY(to, JsonCoding::string(json, "to"));
  OMBREL_TRY(ts, JsonCoding::integer<std::int64_t>(json, "ts"));
  OMBREL_TRY(messageJson, JsonCoding::member(json, "message"));
  OMBREL_TRY(message, PeerMessage::fromJson(*messageJson));
  return SealedBody{std::move(from), std::move(to), ts, std::move(message)};
}

}  // namespace ombrel
