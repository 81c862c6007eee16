// The one rule the host applies to every opened session message from a paired device. Pure:
// the host service gathers the inputs and carries out the decision.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TovrandKit/Protocol/PeerMessage.h"
#include "TovrandKit/Runtime/SumType.h"

namespace ombrel {

struct HostSessionState {
  std::string sessionId;
  std::string peerId;
  // True exactly while the session's peer connection is connecting.
  bool connecting = false;
  bool operator==(const HostSessionState&) const = default;
};

struct HostDecision {
  struct Deny {
    DenyReason reason = DenyReason::permissionsMissing;
    bool operator==(const Deny&) const = default;
  };
  struct Accept {
    bool operator==(const Accept&) const = default;
  };
  struct AnswerAgain {
    bool operator==(const AnswerAgain&) const = default;
  };
  struct Deliver {
    bool operator==(const Deliver&) const = default;
  };
  struct EndSession {
    bool operator==(const EndSession&) const = default;
  };
  struct Ignore {
    bool operator==(const Ignore&) const = default;
  };

  using Value = std::variant<Deny, Accept, AnswerAgain, Deliver, EndSession, Ignore>;
  Value value;

  template <AlternativeOf<Value> Case>
  HostDecision(Case c) : value(c) {}  // NOLINT: implicit by design, as a sum type

  bool operator==(const HostDecision&) const = default;

  template <typename Case>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Case>(value);
  }
  [[nodiscard]] std::string_view name() const;
};

namespace HostPolicy {

// `state` is absent when the host has no session. `permissionsGranted` holds only when both
// screen capture and input injection are available right now.
[[nodiscard]] HostDecision decide(const PeerMessage& message, std::string_view sender,
                                  const std::optional<HostSessionState>& state,
                                  bool permissionsGranted);

}  // namespace HostPolicy
}  // namespace ombrel
