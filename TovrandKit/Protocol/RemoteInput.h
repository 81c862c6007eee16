// Input from the phone on the "control" and "pointer" data channels. Decoded from untrusted
// bytes; every field is range-checked there, but values such as huge coordinates or counts are
// still the planner's to bound.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "TovrandKit/Protocol/KeyModifiers.h"
#include "TovrandKit/Protocol/MouseButton.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/SumType.h"

namespace ombrel {

struct RemoteInput {
  // Fractions of the selected display's width and height.
  struct MoveTo {
    double x = 0;
    double y = 0;
    bool operator==(const MoveTo&) const = default;
  };
  // Points.
  struct MoveBy {
    double dx = 0;
    double dy = 0;
    bool operator==(const MoveBy&) const = default;
  };
  struct Button {
    MouseButton button = MouseButton::left;
    bool down = false;
    bool operator==(const Button&) const = default;
  };
  struct Click {
    MouseButton button = MouseButton::left;
    std::int64_t count = 1;
    bool operator==(const Click&) const = default;
  };
  // Pixels.
  struct Scroll {
    double dx = 0;
    double dy = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Key {
    std::uint16_t code = 0;
    bool down = false;
    bool operator==(const Key&) const = default;
  };
  struct KeyPress {
    std::uint16_t code = 0;
    KeyModifiers modifiers;
    bool operator==(const KeyPress&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct SelectDisplay {
    std::uint32_t displayId = 0;
    bool operator==(const SelectDisplay&) const = default;
  };
  struct SetFrameRate {
    std::int64_t rate = 0;
    bool operator==(const SetFrameRate&) const = default;
  };
  struct ReleaseAll {
    bool operator==(const ReleaseAll&) const = default;
  };

  // Alternatives in tag order.
  using Value = std::variant<MoveTo, MoveBy, Button, Click, Scroll, Key, KeyPress, Text,
                             SelectDisplay, SetFrameRate, ReleaseAll>;
  Value value;

  template <AlternativeOf<Value> Case>
  RemoteInput(Case c) : value(std::move(c)) {}  // NOLINT: implicit by design, as a sum type

  bool operator==(const RemoteInput&) const = default;

  template <typename Case>
  [[nodiscard]] const Case* as() const {
    return std::get_if<Case>(&value);
  }

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static Decoded<RemoteInput> fromJson(const Json& json);
};

}  // namespace ombrel
