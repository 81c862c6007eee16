/*
 * Checks that updating a canvas piece by piece gives the same bytes as converting the whole
 * picture in one go. Random pixels are changed inside given rectangles, the canvas is told of
 * those rectangles, and `expectWholeConversion` compares its planes with a fresh libyuv
 * conversion. A rectangle that was placed wrongly or rounded too tightly therefore shows as a
 * difference. The even alignment it relies on is tested by itself at the end.
 */
#include "TovrandRTC/Video/I420Canvas.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <random>
#include <vector>

namespace ombrel {
namespace {

struct Picture {
  std::int32_t width, height;
  std::vector<std::uint8_t> bgrx;

  Picture(std::int32_t w, std::int32_t h, unsigned seed)
      : width(w), height(h), bgrx(static_cast<std::size_t>(w) * h * 4) {
    std::mt19937 random(seed);
    for (auto& b : bgrx) b = static_cast<std::uint8_t>(random());
  }
  // Writes without bounds checks, so the rectangle must already lie within the picture.
  void repaint(const FrameRect& r, unsigned seed) {
    std::mt19937 random(seed);
    for (std::int32_t y = r.y; y < r.y + r.height; ++y) {
      for (std::int32_t x = r.x; x < r.x + r.width; ++x) {
        for (int c = 0; c < 4; ++c) {
          bgrx[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
              static_cast<std::uint8_t>(random());
        }
      }
    }
  }
  // Without an argument the frame lists no changes, which makes the canvas convert everything.
  [[nodiscard]] CapturedFrame frame(std::span<const FrameRect> changed = {}) const {
    return {bgrx.data(), width * 4, width, height, 0, changed};
  }
};

// The whole picture converted at once, as the canvas must always look.
void expectWholeConversion(const I420Canvas& canvas, const Picture& picture) {
  const auto chromaStride = (picture.width + 1) / 2;
  const auto chromaRows = (picture.height + 1) / 2;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(picture.width) * picture.height);
  std::vector<std::uint8_t> u(static_cast<std::size_t>(chromaStride) * chromaRows);
  std::vector<std::uint8_t> v(u.size());
  libyuv::ARGBToI420(picture.bgrx.data(), picture.width * 4, y.data(), picture.width, u.data(),
                     chromaStride, v.data(), chromaStride, picture.width, picture.height);
  ASSERT_EQ(canvas.width(), picture.width);
  ASSERT_EQ(canvas.height(), picture.height);
  // The canvas rows have no padding, as its strides equal the plane widths, so a plane can be
  // compared as one run of bytes.
  EXPECT_TRUE(std::equal(y.begin(), y.end(), canvas.y()));
  EXPECT_TRUE(std::equal(u.begin(), u.end(), canvas.u()));
  EXPECT_TRUE(std::equal(v.begin(), v.end(), canvas.v()));
}

TEST(I420Canvas, ConvertingOnlyTheChangedRectanglesMatchesConvertingEverything) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    std::vector<FrameRect> changed;
  };
  // Odd positions make a chroma sample straddle the rectangle's border, and the 67x45 frame has a
  // last column and row without a partner to pair with.
  const Case cases[] = {
      {"one odd-placed pixel", 64, 48, {{13, 7, 1, 1}}},
      {"a caret at odd coordinates", 64, 48, {{31, 9, 3, 17}}},
      {"overlapping pieces", 64, 48, {{0, 0, 20, 20}, {10, 11, 25, 5}}},
      {"touching the right and bottom edges of an odd-sized frame", 67, 45, {{60, 40, 7, 5}}},
      {"partly outside the frame", 64, 48, {{-5, 40, 12, 20}}},
      {"a whole row", 64, 48, {{0, 17, 64, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture picture(c.width, c.height, 1);
    I420Canvas canvas;
    canvas.update(picture.frame());
    unsigned seed = 2;
    for (const auto& r : c.changed) {
      // The picture is painted only inside the frame, while the canvas gets the uncut rectangle
      // and must clip it itself: {-5, 40, 12, 20} becomes {0, 40, 7, 8}.
      auto inside = intersection(r, FrameRect{0, 0, c.width, c.height});
      if (inside) picture.repaint(*inside, seed++);
    }
    canvas.update(picture.frame(c.changed));
    expectWholeConversion(canvas, picture);
  }
}

TEST(I420Canvas, ANewSizeOrAFrameWithoutChangesIsConvertedWhole) {
  I420Canvas canvas;
  Picture small(32, 32, 3);
  canvas.update(small.frame());
  // Claims a tiny change, but the size differs: every pixel is new.
  Picture large(48, 40, 4);
  const FrameRect tiny[] = {{0, 0, 2, 2}};
  // Had the canvas trusted the rectangle, all but a 2x2 corner would have stayed blank.
  canvas.update(large.frame(tiny));
  expectWholeConversion(canvas, large);
  // Says nothing about what changed.
  large.repaint({5, 5, 30, 30}, 5);
  canvas.update(large.frame());
  expectWholeConversion(canvas, large);
}

TEST(FrameRect, EvenAlignmentGrowsToEvenCoordinatesWithinTheFrame) {
  struct Case {
    FrameRect in;
    FrameRect out;
  };
  // Start and end are rounded outwards separately: columns 3 to 7 become 2 to 8, so a width of 4
  // grows to 6. At the frame's edge the end stays at 11 and the width is an odd 3.
  const Case cases[] = {
      {{1, 1, 1, 1}, {0, 0, 2, 2}},
      {{2, 4, 2, 2}, {2, 4, 2, 2}},
      {{3, 5, 4, 4}, {2, 4, 6, 6}},
      {{9, 9, 2, 2}, {8, 8, 3, 3}},  // a 11x11 frame ends at 11
  };
  for (const auto& c : cases) EXPECT_EQ(evenAligned(c.in, 11, 11), c.out);
}

}  // namespace
}  // namespace ombrel
