// One concrete input event as the planner hands it to the injector. The numbers (event types,
// button numbers, flag masks, virtual key codes) are the other platform's event vocabulary,
// which the remote side speaks; the injector translates them for this window system.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "TovrandKit/Input/DisplayGeometry.h"

namespace ombrel {

using EventFlags = std::uint64_t;

namespace EventFlag {
inline constexpr EventFlags shift = 0x20000;
inline constexpr EventFlags control = 0x40000;
inline constexpr EventFlags alternate = 0x80000;
inline constexpr EventFlags command = 0x100000;
}  // namespace EventFlag

enum class MouseEventType : std::uint32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
};

enum class EventMouseButton : std::uint32_t { left = 0, right = 1 };

struct PlannedEvent {
  struct Mouse {
    MouseEventType type;
    DisplayPoint at;
    EventMouseButton button;
    // 0: no click state is set on the posted event.
    std::int64_t clickState;
    EventFlags flags;
    bool operator==(const Mouse&) const = default;
  };
  // Pixel distances; positive dy scrolls toward the top of the document, positive dx to the left.
  struct Scroll {
    std::int32_t dx;
    std::int32_t dy;
    bool operator==(const Scroll&) const = default;
  };
  struct Key {
    std::uint16_t code;
    bool down;
    EventFlags flags;
    bool operator==(const Key&) const = default;
  };
  // The user's typed text: never logged.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  std::variant<Mouse, Scroll, Key, Text> value;
  bool operator==(const PlannedEvent&) const = default;
};

// For diagnostics and test output; a text shows its length only.
[[nodiscard]] std::string describe(const PlannedEvent& event);

}  // namespace ombrel
