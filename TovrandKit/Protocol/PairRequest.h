// A phone's request to pair, sent unsealed; its proof binds the phone's key to the pairing secret.
#pragma once

#include <string>

#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct PairRequest {
  std::string macId;
  DeviceInfo remote;
  Bytes proof;

  bool operator==(const PairRequest&) const = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static Decoded<PairRequest> fromJson(const Json& json);
};

}  // namespace ombrel
