// What this host tells the phone on the "control" channel during a session.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "TovrandKit/Protocol/DisplayInfo.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/SumType.h"

namespace ombrel {

struct HostEvent {
  struct Hello {
    std::vector<DisplayInfo> displays;
    std::uint32_t displayId = 0;
    std::int64_t frameRate = 0;
    bool locked = false;
    bool operator==(const Hello&) const = default;
  };
  struct DisplayChanged {
    std::uint32_t displayId = 0;
    bool operator==(const DisplayChanged&) const = default;
  };
  struct Locked {
    bool locked = false;
    bool operator==(const Locked&) const = default;
  };

  using Value = std::variant<Hello, DisplayChanged, Locked>;
  Value value;

  template <AlternativeOf<Value> Case>
  HostEvent(Case c) : value(std::move(c)) {}  // NOLINT: implicit by design, as a sum type

  bool operator==(const HostEvent&) const = default;

  template <typename Case>
  [[nodiscard]] const Case* as() const {
    return std::get_if<Case>(&value);
  }

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static Decoded<HostEvent> fromJson(const Json& json);
};

}  // namespace ombrel
