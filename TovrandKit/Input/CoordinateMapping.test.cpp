/*
 * Checks clamping and mapping on displays placed away from the origin, where leaving out the
 * offset would give a wrong point.
 */
#include "TovrandKit/Input/CoordinateMapping.h"

#include <gtest/gtest.h>

#include <limits>

namespace ombrel {
namespace {

TEST(CoordinateMappingTest, ClampKeepsPointsOnePointInsideTheFarEdges) {
  // Here x runs from −1920 to 0, so the largest reachable x is 0 − 1 = −1, and the largest y is
  // 1080 − 1 = 1079.
  const DisplayRect bounds{-1920, 0, 1920, 1080};
  struct Case {
    DisplayPoint point;
    DisplayPoint expected;
  };
  const Case cases[] = {
      {{-1000, 500}, {-1000, 500}},
      {{0, 1080}, {-1, 1079}},
      {{-5000, -5}, {-1920, 0}},
      {{-0.5, 1079.5}, {-1, 1079}},
      {{std::numeric_limits<double>::quiet_NaN(), 3}, {-1920, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x << ", " << c.point.y);
    EXPECT_EQ(CoordinateMapping::clamp(c.point, bounds), c.expected);
  }
}

TEST(CoordinateMappingTest, TheUpperBoundWinsOnAnEmptyRectangle) {
  // With no width, maxX is 10 and the upper limit 9, which is applied after the minimum of 10; y
  // ends at 19 likewise.
  EXPECT_EQ(CoordinateMapping::clamp({50, 50}, DisplayRect{10, 20, 0, 0}), (DisplayPoint{9, 19}));
}

TEST(CoordinateMappingTest, MapScalesByTheDisplaySize) {
  const DisplayRect bounds{1920, 0, 1280, 1024};
  // 1920 + 0.25 × 1280 = 2240 and 0.5 × 1024 = 512.
  EXPECT_EQ(CoordinateMapping::map(0.25, 0.5, bounds), (DisplayPoint{2240, 512}));
  EXPECT_EQ(CoordinateMapping::map(1, 0, bounds), (DisplayPoint{3199, 0}));
}

}  // namespace
}  // namespace ombrel
