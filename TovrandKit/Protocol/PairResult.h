// This host's signed answer to a pairing request, sent unsealed.
#pragma once

#include <string>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct PairResult {
  std::string macId;
  std::string remoteId;
  bool approved = false;
  // Standard base64 of this host's uncompressed P-256 public key.
  std::string macPublicKey;
  // Raw r‖s, 64 bytes.
  Bytes signature;

  bool operator==(const PairResult&) const = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static Decoded<PairResult> fromJson(const Json& json);
};

}  // namespace ombrel
