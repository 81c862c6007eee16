// Where planned input events enter the window system. The input injector plans; an EventPoster
// turns each planned event into the window system's own synthetic events. Used on the main
// thread only.
#pragma once

#include <optional>

#include "TovrandKit/Input/DisplayGeometry.h"
#include "TovrandKit/Input/PlannedEvent.h"

namespace ombrel {

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // The pointer's position in global display coordinates, if the window system can tell it.
  [[nodiscard]] virtual std::optional<DisplayPoint> pointerLocation() = 0;
  // Posts one event. An event the window system cannot express (a key without a symbol) is
  // skipped without a report.
  virtual void post(const PlannedEvent& event) = 0;
  // Hands everything posted so far to the window system.
  virtual void flush() = 0;
  // Undoes keyboard mapping changes made for typing text; called once typing has paused.
  virtual void restoreKeymap() = 0;
};

}  // namespace ombrel
