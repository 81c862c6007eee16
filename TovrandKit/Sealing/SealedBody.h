// The signed content of a sealed message: who sent it, to whom, when (sender's clock, Unix
// milliseconds) and the peer message itself.
#pragma once

#include <cstdint>
#include <string>

#include "TovrandKit/Protocol/PeerMessage.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct SealedBody {
  std::string from;
  std::string to;
  std::int64_t ts = 0;
  PeerMessage message;

  bool operator==(const SealedBody&) const = default;

  [[nodiscard]] Json toJson() const;
  // All four members required; "ts" must be an integer, "message" a valid PeerMessage.
  [[nodiscard]] static Decoded<SealedBody> fromJson(const Json& json);
};

}  // namespace ombrel
