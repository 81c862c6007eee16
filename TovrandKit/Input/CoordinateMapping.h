// Where remote pointer positions land on a display. Pure functions: the display's rectangle is
// passed in by the caller.
#pragma once

#include "TovrandKit/Input/DisplayGeometry.h"

namespace ombrel::CoordinateMapping {

// Normalized coordinates (0 = left or top edge, 1 = right or bottom edge) to a point inside
// bounds. Values outside 0...1 land on the edge; not-a-number lands on the left or top edge.
[[nodiscard]] DisplayPoint map(double x, double y, const DisplayRect& bounds);

// The point moved into bounds. The largest reachable coordinate is one point inside the right
// and bottom edges (max - 1), so a pointer placed there is still on this display.
[[nodiscard]] DisplayPoint clamp(DisplayPoint point, const DisplayRect& bounds);

}  // namespace ombrel::CoordinateMapping
