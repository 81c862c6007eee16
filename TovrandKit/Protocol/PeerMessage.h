// The session messages a phone and this host exchange through the signaling relay, always
// sealed (see Sealing/). Each case names the connection attempt it belongs to by `sessionId`.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "TovrandKit/Protocol/IceCandidateInfo.h"
#include "TovrandKit/Protocol/SessionTypes.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/SumType.h"

namespace ombrel {

struct PeerMessage {
  struct ConnectRequest {
    std::string sessionId;
    SessionMode mode = SessionMode::screen;
    bool operator==(const ConnectRequest&) const = default;
  };
  struct ConnectAccepted {
    std::string sessionId;
    bool locked = false;
    bool operator==(const ConnectAccepted&) const = default;
  };
  struct ConnectDenied {
    std::string sessionId;
    DenyReason reason = DenyReason::permissionsMissing;
    bool operator==(const ConnectDenied&) const = default;
  };
  struct SdpOffer {
    std::string sessionId;
    std::string sdp;
    bool operator==(const SdpOffer&) const = default;
  };
  struct SdpAnswer {
    std::string sessionId;
    std::string sdp;
    bool operator==(const SdpAnswer&) const = default;
  };
  struct IceCandidate {
    std::string sessionId;
    IceCandidateInfo candidate;
    bool operator==(const IceCandidate&) const = default;
  };
  struct SessionEnd {
    std::string sessionId;
    EndReason reason = EndReason::error;
    bool operator==(const SessionEnd&) const = default;
  };

  // Alternatives in tag order.
  using Value = std::variant<ConnectRequest, ConnectAccepted, ConnectDenied, SdpOffer, SdpAnswer,
                             IceCandidate, SessionEnd>;
  Value value;

  template <AlternativeOf<Value> Case>
  PeerMessage(Case c) : value(std::move(c)) {}  // NOLINT: implicit by design, as a sum type

  bool operator==(const PeerMessage&) const = default;

  [[nodiscard]] const std::string& sessionId() const;
  // The signaling frame type of this case, e.g. "connect_request".
  [[nodiscard]] std::string_view wireType() const;

  template <typename Case>
  [[nodiscard]] const Case* as() const {
    return std::get_if<Case>(&value);
  }

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] static Decoded<PeerMessage> fromJson(const Json& json);
  [[nodiscard]] static Decoded<PeerMessage> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace ombrel
