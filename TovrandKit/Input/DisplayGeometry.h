// Points and rectangles in global display coordinates: the origin at the top-left corner of the
// main display, y growing downwards, in points (pixels on X11).
#pragma once

namespace ombrel {

struct DisplayPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DisplayPoint&) const = default;
};

struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  [[nodiscard]] double minX() const { return x; }
  [[nodiscard]] double minY() const { return y; }
  [[nodiscard]] double maxX() const { return x + width; }
  [[nodiscard]] double maxY() const { return y + height; }
  [[nodiscard]] DisplayPoint center() const { return {x + width / 2, y + height / 2}; }
  bool operator==(const DisplayRect&) const = default;
};

}  // namespace ombrel
