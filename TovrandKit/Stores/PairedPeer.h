// A phone or tablet the user allowed to control this computer, with the public key that every
// message from it must verify against.
#pragma once

#include <string>

#include "TovrandKit/Protocol/DeviceKind.h"
#include "TovrandKit/Runtime/Clock.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct PairedPeer {
  std::string deviceId;
  std::string name;
  DeviceKind kind = DeviceKind::phone;
  // Standard base64 of the 65-byte X9.63 key, exactly as received in the pairing request.
  std::string publicKey;
  // Stored as fractional seconds since 2001-01-01T00:00:00Z (exact to the microsecond).
  WallClock::time_point pairedAt;

  bool operator==(const PairedPeer&) const = default;

  [[nodiscard]] Json toJson() const;
  // All five members are required.
  [[nodiscard]] static Decoded<PairedPeer> fromJson(const Json& json);
};

}  // namespace ombrel
