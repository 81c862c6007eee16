/*
 * Maps a peer message, its sender and the current session to one decision, keeping no state of its
 * own.
 */
#include "TovrandKit/Host/HostPolicy.h"

#include <array>

namespace ombrel {

std::string_view HostDecision::name() const {
  // Indexed by the variant's alternative, so the order must follow HostDecision::Value.
  constexpr std::array<std::string_view, 6> kNames = {"deny",    "accept",     "answerAgain",
                                                      "deliver", "endSession", "ignore"};
  return kNames.at(value.index());
}

namespace HostPolicy {

HostDecision decide(const PeerMessage& message, std::string_view sender,
                    const std::optional<HostSessionState>& state, bool permissionsGranted) {
  const bool sameSession = state && state->sessionId == message.sessionId();
  // A known session id is not enough: offers, candidates and ends count only from the peer that
  // owns the session.
  const bool matches = sameSession && state->peerId == sender;

  if (message.as<PeerMessage::ConnectRequest>()) {
    if (!sameSession) {
      // A new session id always wins over the running session.
      if (permissionsGranted) return HostDecision::Accept{};
      return HostDecision::Deny{DenyReason::permissionsMissing};
    }
    // Permissions are not consulted for a repeat, so a request already being connected is answered
    // again even if they have since gone.
    if (matches && state->connecting) return HostDecision::AnswerAgain{};
    return HostDecision::Ignore{};
  }
  if (message.as<PeerMessage::SdpOffer>() || message.as<PeerMessage::IceCandidate>()) {
    return matches ? HostDecision(HostDecision::Deliver{}) : HostDecision(HostDecision::Ignore{});
  }
  if (message.as<PeerMessage::SessionEnd>()) {
    return matches ? HostDecision(HostDecision::EndSession{})
                   : HostDecision(HostDecision::Ignore{});
  }
  return HostDecision::Ignore{};
}

}  // namespace HostPolicy
}  // namespace ombrel
