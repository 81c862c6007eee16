/*
 * Wraps signed bytes and their signature in base64, so the body crosses JSON byte for byte and the
 * signature still matches after decoding.
 */
#include "TovrandKit/Sealing/SignedBody.h"

namespace ombrel {

Json SignedBody::toJson() const {
  return {{"body", Base64::encode(body)}, {"sig", Base64::encode(sig)}};
}

Decoded<SignedBody> SignedBody::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonCoding::error("", "expected an object"));
  OMBREL_TRY(body, JsonCoding::base64(json, "body"));
  OMBREL_TRY(sig, JsonCoding::base64(json, "sig"));
  return SignedBody{std::move(body), std::move(sig)};
}

}  // namespace ombrel
