/*
 * Picks a branch by the kind of remote input and builds its events, reading and updating the held
 * lists on the way. Events take their flags from the held modifiers at the moment they are built,
 * so the order of changing held_ and building an event decides the result. Button and key inputs
 * change held_ for later calls, while a click puts its downs and ups in one batch and leaves held_
 * alone. Inputs must therefore be planned in the order they arrive.
 */
#include "TovrandKit/Input/InputPlanner.h"

#include <algorithm>
#include <cmath>
#include <ranges>

#include "TovrandKit/Input/CoordinateMapping.h"
#include "TovrandKit/Input/MacKey.h"

namespace ombrel {
namespace {

template <typename T>
void removeAll(std::vector<T>& list, const T& value) {
  std::erase(list, value);
}

EventMouseButton eventButton(MouseButton button) {
  // Whatever is not left is treated as right, here and in buttonType.
  return button == MouseButton::left ? EventMouseButton::left : EventMouseButton::right;
}

MouseEventType buttonType(MouseButton button, bool down) {
  if (button == MouseButton::left) {
    return down ? MouseEventType::leftMouseDown : MouseEventType::leftMouseUp;
  }
  return down ? MouseEventType::rightMouseDown : MouseEventType::rightMouseUp;
}

// Not-a-number scrolls nowhere; anything else is limited, then rounded half away from zero.
std::int32_t scrollAxis(double value) {
  if (std::isnan(value)) return 0;
  // Limiting comes before the cast because converting a double that does not fit an int32 is
  // undefined; infinity becomes 10000. Not-a-number has to leave earlier, since it compares false
  // with both limits.
  value = std::clamp(value, -InputPlanner::kMaxScrollDistance, InputPlanner::kMaxScrollDistance);
  return static_cast<std::int32_t>(std::round(value));
}

}  // namespace

std::vector<PlannedEvent> InputPlanner::plan(const RemoteInput& input, DisplayPoint cursor,
                                             const DisplayRect& bounds) {
  return std::visit(
      [&](const auto& value) -> std::vector<PlannedEvent> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, RemoteInput::MoveTo>) {
          return {move(CoordinateMapping::map(value.x, value.y, bounds))};
        } else if constexpr (std::is_same_v<T, RemoteInput::MoveBy>) {
          // A pointer on another display is first pulled onto the session's display.
          auto start = CoordinateMapping::clamp(cursor, bounds);
          // Clamped again because the step itself may leave the display. With bounds starting at x
          // = 100, a cursor at −500 moved by 10 gives 100 + 10 = 110; without the first clamp it
          // would be −490, and the move would be lost at the edge.
          return {move(CoordinateMapping::clamp({start.x + value.dx, start.y + value.dy}, bounds))};
        } else if constexpr (std::is_same_v<T, RemoteInput::Button>) {
          // An input that repeats the present state yields no event, which also keeps a button
          // from entering the list twice.
          if (value.down == holds(value.button)) return {};
          if (value.down) {
            held_.buttons.push_back(value.button);
          } else {
            removeAll(held_.buttons, value.button);
          }
          return {buttonEvent(value.button, value.down, cursor, 1)};
        } else if constexpr (std::is_same_v<T, RemoteInput::Click>) {
          // Zero and negative counts still click once, and a huge count cannot run the loop for
          // long. The index is also the click state: a count of 2 gives down 1, up 1, down 2, up
          // 2.
          const auto count = std::clamp<std::int64_t>(value.count, 1, kMaxClickCount);
          std::vector<PlannedEvent> events;
          for (std::int64_t i = 1; i <= count; ++i) {
            events.push_back(buttonEvent(value.button, true, cursor, i));
            events.push_back(buttonEvent(value.button, false, cursor, i));
          }
          return events;
        } else if constexpr (std::is_same_v<T, RemoteInput::Scroll>) {
          return {PlannedEvent{PlannedEvent::Scroll{scrollAxis(value.dx), scrollAxis(value.dy)}}};
        } else if constexpr (std::is_same_v<T, RemoteInput::Key>) {
          return {keyStep(value.code, value.down)};
        } else if constexpr (std::is_same_v<T, RemoteInput::KeyPress>) {
          return planKeyPress(value);
        } else if constexpr (std::is_same_v<T, RemoteInput::Text>) {
          if (value.text.empty()) return {};
          return {PlannedEvent{PlannedEvent::Text{value.text}}};
        } else if constexpr (std::is_same_v<T, RemoteInput::ReleaseAll>) {
          return planReleaseAll(cursor);
        } else {
          // Display and frame-rate changes belong to the host service.
          return {};
        }
      },
      input.value);
}

EventFlags InputPlanner::flags() const {
  return MacKey::eventFlags(held_.modifiers);
}

bool InputPlanner::holds(MouseButton button) const {
  return std::ranges::find(held_.buttons, button) != held_.buttons.end();
}

// Left wins when both buttons are held.
PlannedEvent InputPlanner::move(DisplayPoint at) const {
  auto type = MouseEventType::mouseMoved;
  auto button = EventMouseButton::left;
  if (holds(MouseButton::left)) {
    type = MouseEventType::leftMouseDragged;
  } else if (holds(MouseButton::right)) {
    type = MouseEventType::rightMouseDragged;
    button = EventMouseButton::right;
  }
  return PlannedEvent{PlannedEvent::Mouse{type, at, button, 0, flags()}};
}

PlannedEvent InputPlanner::buttonEvent(MouseButton button, bool down, DisplayPoint at,
                                       std::int64_t clickState) const {
  return PlannedEvent{
      PlannedEvent::Mouse{buttonType(button, down), at, eventButton(button), clickState, flags()}};
}

PlannedEvent InputPlanner::keyStep(std::uint16_t code, bool down) {
  auto& list = MacKey::isModifier(code) ? held_.modifiers : held_.keys;
  // The list changes before flags() is read, so a modifier's press carries its own flag and its
  // release no longer does. Removing first also serves a repeated press: with 12 and 13 held,
  // pressing 12 again leaves 13, 12.
  removeAll(list, code);
  if (down) list.push_back(code);
  return PlannedEvent{PlannedEvent::Key{code, down, flags()}};
}

std::vector<PlannedEvent> InputPlanner::planKeyPress(const RemoteInput::KeyPress& press) {
  // A modifier already held by the same code is neither pressed nor released here.
  std::vector<std::uint16_t> toPress;
  for (auto code : MacKey::modifierKeys(press.modifiers)) {
    // Codes are compared, not meanings: a held right shift does not stop the left shift from being
    // pressed.
    if (std::ranges::find(held_.modifiers, code) == held_.modifiers.end()) toPress.push_back(code);
  }
  std::vector<PlannedEvent> events;
  for (auto code : toPress) events.push_back(keyStep(code, true));
  events.push_back(keyStep(press.code, true));
  events.push_back(keyStep(press.code, false));
  // Releasing in reverse takes the flags away in the opposite order to that in which they were
  // added.
  for (auto code : std::views::reverse(toPress)) events.push_back(keyStep(code, false));
  return events;
}

std::vector<PlannedEvent> InputPlanner::planReleaseAll(DisplayPoint cursor) {
  std::vector<PlannedEvent> events;
  // Buttons go up while the modifiers are still held, so a modified drag ends as it went.
  for (auto button : held_.buttons) events.push_back(buttonEvent(button, false, cursor, 1));
  // Cleared only after the loop, which walks this very list; buttonEvent does not change it.
  held_.buttons.clear();
  // Walks a copy, because keyStep erases each code from held_.keys and would invalidate the loop's
  // iterators. The modifiers below are copied for the same reason.
  for (auto code : std::vector(held_.keys)) events.push_back(keyStep(code, false));
  const auto modifiers = held_.modifiers;
  for (auto code : std::views::reverse(modifiers)) events.push_back(keyStep(code, false));
  return events;
}

}  // namespace ombrel
