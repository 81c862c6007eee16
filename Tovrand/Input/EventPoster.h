// Where planned input events enter the window system. The input injector plans; an EventPoster
// turns each planned event into the window system's own synthetic events. Used on the main
// thread only.
#pragma once

#include <optional>

#include "TovrandKit/Input/DisplayGeometry.h"
#include "TovrandKit/Input/PlannedEvent.h"

namespace ombrel {

// A planned mouse event as a change of one button; none for a move.
struct ButtonChange {
  bool right = false;
  bool down = false;
};
[[nodiscard]] inline std::optional<ButtonChange> buttonChange(MouseEventType type) {
  switch (type) {
    case MouseEventType::leftMouseDown:
      return ButtonChange{false, true};
    case MouseEventType::leftMouseUp:
      return ButtonChange{false, false};
    case MouseEventType::rightMouseDown:
      return ButtonChange{true, true};
    case MouseEventType::rightMouseUp:
      return ButtonChange{true, false};
    default:
      return std::nullopt;
  }
}

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // The pointer's position in global display coordinates, if the window system can tell it.
  [[nodiscard]] virtual std::optional<DisplayPoint> pointerLocation() = 0;
  // What post() leaves for a later turn of the main loop.
  struct Rest {
    PlannedEvent event;
    // It needs keys rebound whose presses clients may not have read yet: it is posted a moment
    // after sync(), so that they can.
    bool waitsForReaders = false;
  };
  // Posts one event, or as much of it as one turn of the main loop may take; returns what is
  // left, to be posted after sync() on a later turn. An event the window system cannot express
  // (a key without a symbol) is skipped without a report.
  [[nodiscard]] virtual std::optional<Rest> post(const PlannedEvent& event) = 0;
  // Hands everything posted so far to the window system.
  virtual void flush() = 0;
  // Waits until the window system has taken everything posted so far; called before a rest is
  // posted.
  virtual void sync() = 0;
  // Undoes keyboard mapping changes made for typing text or keys the keymap lacks; called once
  // typing has paused. Keys still held down keep theirs.
  virtual void restoreKeymap() = 0;
};

}  // namespace ombrel
