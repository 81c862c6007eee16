/*
 * Draws a small cursor into a patterned frame, then checks the reported rectangles and that
 * lifting restores every byte. The first test moves one overlay's cursor and lifts it twice; the
 * second uses a fresh frame and overlay for each position at or beyond an edge.
 */
#include "Tovrand/Capture/CursorOverlay.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrel {
namespace {

constexpr std::int32_t kWidth = 40;
constexpr std::int32_t kHeight = 30;
constexpr std::int32_t kStride = kWidth * 4;

std::vector<std::uint8_t> background() {
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(kStride) * kHeight);
  // Neighbouring pixels and rows differ, so bytes put back in the wrong place show up in the
  // comparison.
  for (std::size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = static_cast<std::uint8_t>(i * 7);
  return bgrx;
}

// 4x4, opaque white but for a transparent top-left pixel, hot spot at (1, 1).
CursorImage arrow() {
  CursorImage c{4, 4, 1, 1, std::vector<std::uint32_t>(16, 0xFFFFFFFFu)};
  c.argb[0] = 0;
  return c;
}

TEST(CursorOverlay, AMovedCursorLeavesNoTraceAndReportsBothPlaces) {
  auto frame = background();
  const auto clean = frame;
  CursorOverlay overlay;
  auto first = overlay.draw(frame.data(), kStride, kWidth, kHeight, arrow(), 10, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (FrameRect{9, 9, 4, 4}));
  // Image pixel (1, 1) lands here; at alpha 255 nothing of the background is kept.
  EXPECT_EQ(frame[(10 * kStride) + 10 * 4], 0xFF);
  EXPECT_EQ(frame[(9 * kStride) + 9 * 4], clean[(9 * kStride) + 9 * 4]);  // transparent

  auto moved = overlay.draw(frame.data(), kStride, kWidth, kHeight, arrow(), 20, 12);
  ASSERT_TRUE(moved);
  // Columns 9 to 22 and rows 9 to 14 span both 4x4 squares.
  EXPECT_EQ(*moved, (FrameRect{9, 9, 14, 6}));  // where it was and where it is

  auto lifted = overlay.lift(frame.data(), kStride);
  ASSERT_TRUE(lifted);
  EXPECT_EQ(*lifted, (FrameRect{19, 11, 4, 4}));
  EXPECT_EQ(frame, clean);
  EXPECT_FALSE(overlay.lift(frame.data(), kStride));
}

TEST(CursorOverlay, IsClippedAtTheFrameEdgesAndDrawsNothingOutside) {
  struct Case {
    const char* name;
    std::int32_t x, y;
    std::optional<FrameRect> drawn;
  };
  // At the bottom-right corner the image starts at (38, 28), leaving two columns and two rows
  // inside.
  const Case cases[] = {
      {"top-left corner", 0, 0, FrameRect{0, 0, 3, 3}},
      {"bottom-right corner", kWidth - 1, kHeight - 1, FrameRect{kWidth - 2, kHeight - 2, 2, 2}},
      {"off the frame", kWidth + 5, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = background();
    const auto clean = frame;
    CursorOverlay overlay;
    EXPECT_EQ(overlay.draw(frame.data(), kStride, kWidth, kHeight, arrow(), c.x, c.y), c.drawn);
    // Off the frame this lift does nothing, so the comparison shows that draw() itself wrote
    // nothing.
    overlay.lift(frame.data(), kStride);
    EXPECT_EQ(frame, clean);
  }
}

}  // namespace
}  // namespace ombrel
