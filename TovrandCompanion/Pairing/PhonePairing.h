// The phone's side of pairing: the "pair_request" it sends for a scanned link, and what it makes
// of a "pair_result": a host to store only when the answer is approved and signed by the key
// whose fingerprint the link carries. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "TovrandKit/Pairing/PairingLink.h"
#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/Clock.h"
#include "TovrandKit/Stores/PairedPeer.h"

namespace ombrel::companion::PhonePairing {

inline constexpr std::string_view kRequestType = "pair_request";
inline constexpr std::string_view kResultType = "pair_result";

enum class Answer { approved, denied, unverified };

struct Outcome {
  Answer answer = Answer::unverified;
  // Set only when approved.
  std::optional<PairedPeer> host;
  bool operator==(const Outcome&) const = default;
};

// The payload of the "pair_request" frame, addressed to link.macId.
[[nodiscard]] Bytes request(const PairingLink& link, const DeviceInfo& me);

// Nothing when the frame is not this link's answer (another type or another sender); an answer
// that does not decode or verify is `unverified`, whatever it claims.
[[nodiscard]] std::optional<Outcome> readResult(const PairingLink& link, const DeviceInfo& me,
                                                std::string_view from, std::string_view type,
                                                std::span<const std::uint8_t> payload,
                                                WallClock::time_point now);

}  // namespace ombrel::companion::PhonePairing
