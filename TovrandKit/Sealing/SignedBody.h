// The outer envelope of a sealed message, the payload of its signaling frame: the exact bytes of
// a SealedBody and the sender's raw signature over them, both as standard base64.
#pragma once

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct SignedBody {
  Bytes body;
  Bytes sig;

  bool operator==(const SignedBody&) const = default;

  [[nodiscard]] Json toJson() const;
  // Both members required, both strict base64.
  [[nodiscard]] static Decoded<SignedBody> fromJson(const Json& json);
};

}  // namespace ombrel
