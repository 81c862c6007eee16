#include "TovrandKit/Input/CoordinateMapping.h"

#include <cmath>

namespace ombrel::CoordinateMapping {
namespace {

// Lower bound first, upper bound last: on a display narrower than one point the upper bound wins.
double clampAxis(double v, double min, double max) {
  if (std::isnan(v) || v < min) v = min;
  if (v > max - 1) v = max - 1;
  return v;
}

}  // namespace

DisplayPoint map(double x, double y, const DisplayRect& bounds) {
  return clamp({bounds.minX() + x * bounds.width, bounds.minY() + y * bounds.height}, bounds);
}

DisplayPoint clamp(DisplayPoint point, const DisplayRect& bounds) {
  return {clampAxis(point.x, bounds.minX(), bounds.maxX()),
          clampAxis(point.y, bounds.minY(), bounds.maxY())};
}

}  // namespace ombrel::CoordinateMapping
