// The frames the signaling service sends: a relayed message (told apart by "from"), the presence
// snapshot, one presence change, or an error. Decoding treats the bytes as hostile.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/SumType.h"

namespace ombrel {

struct IncomingFrame {
  struct Message {
    std::string from;
    std::string type;
    // A fresh serialisation of the relayed value ("null" when absent), not the received text.
    Bytes payload;
    bool operator==(const Message&) const = default;
  };
  struct PresenceSnapshot {
    std::vector<std::string> online;
    bool operator==(const PresenceSnapshot&) const = default;
  };
  struct Presence {
    std::string deviceId;
    bool online = false;
    bool operator==(const Presence&) const = default;
  };
  struct Error {
    std::string code;
    bool operator==(const Error&) const = default;
  };

  using Value = std::variant<Message, PresenceSnapshot, Presence, Error>;
  Value value;

  template <AlternativeOf<Value> Case>
  IncomingFrame(Case c) : value(std::move(c)) {}  // NOLINT: implicit by design, as a sum type

  bool operator==(const IncomingFrame&) const = default;

  template <typename Case>
  [[nodiscard]] const Case* as() const {
    return std::get_if<Case>(&value);
  }

  // The frame as JSON, as the service writes it.
  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static Decoded<IncomingFrame> decode(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Decoded<IncomingFrame> fromJson(const Json& json);
};

}  // namespace ombrel
