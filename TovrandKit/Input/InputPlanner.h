// Turns each remote input into the concrete events to post, in order, and keeps what the remote
// side holds down, so that moves become drags while a button is held, every event carries the
// flags of the held modifiers, and everything held can be released in one step. Pure: the
// pointer position and the display's rectangle are passed in; it posts nothing. One planner per
// input injector, used on the main thread.
#pragma once

#include <vector>

#include "TovrandKit/Input/DisplayGeometry.h"
#include "TovrandKit/Input/HeldInputState.h"
#include "TovrandKit/Input/PlannedEvent.h"
#include "TovrandKit/Protocol/RemoteInput.h"

namespace ombrel {

class InputPlanner {
 public:
  // The events for one input, to be posted at once and in this order. `cursor` is the pointer's
  // position now, `bounds` the rectangle of the display the session shows. Never fails.
  [[nodiscard]] std::vector<PlannedEvent> plan(const RemoteInput& input, DisplayPoint cursor,
                                               const DisplayRect& bounds);

  [[nodiscard]] const HeldInputState& held() const { return held_; }

  static constexpr std::int64_t kMaxClickCount = 3;
  static constexpr double kMaxScrollDistance = 10000;

 private:
  [[nodiscard]] EventFlags flags() const;
  [[nodiscard]] PlannedEvent move(DisplayPoint at) const;
  [[nodiscard]] PlannedEvent buttonEvent(MouseButton button, bool down, DisplayPoint at,
                                         std::int64_t clickState) const;
  PlannedEvent keyStep(std::uint16_t code, bool down);
  [[nodiscard]] bool holds(MouseButton button) const;

  std::vector<PlannedEvent> planKeyPress(const RemoteInput::KeyPress& press);
  std::vector<PlannedEvent> planReleaseAll(DisplayPoint cursor);

  HeldInputState held_;
};

}  // namespace ombrel
