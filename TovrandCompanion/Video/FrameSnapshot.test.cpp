/*
 * Pushes synthetic I420 frames through FrameSnapshot and encodePNG and checks both ends: the
 * packed copy that latest() returns, and the signature and dimensions in the PNG made from it.
 * GStreamer has to be initialised before the first encode, so the encoding test does that itself.
 */
#include "TovrandCompanion/Video/FrameSnapshot.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace ombrel::companion {
namespace {

// Does no bounds check: the caller must know that at + 3 lies inside the bytes, which the size
// assertion before the calls guarantees.
std::uint32_t bigEndian(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Odd sizes and padded strides: what decoders hand over, and where plane arithmetic goes wrong.
TEST(FrameSnapshot, KeepsTheLatestFrameAndEncodesItAsAPNGOfItsSize) {
  gst_init(nullptr, nullptr);
  const std::pair<int, int> sizes[] = {{64, 48}, {7, 5}, {1, 1}};
  for (auto [width, height] : sizes) {
    const int strideY = width + 13;
    // Chroma planes are half size rounded up: a 7x5 frame has 4x3 chroma, so its packed size is 35
    // + 2 * 12 = 59 bytes.
    const int chroma = (width + 1) / 2;
    const int strideC = chroma + 5;
    std::vector<std::uint8_t> y(static_cast<std::size_t>(strideY * height), 200);
    std::vector<std::uint8_t> u(static_cast<std::size_t>(strideC * ((height + 1) / 2)), 90);
    // Each plane has its own fill value, so a last byte of 240 shows that V was packed last.
    std::vector<std::uint8_t> v(u.size(), 240);
    FrameSnapshot snapshot;
    EXPECT_FALSE(snapshot.latest());
    snapshot.store({width, height, y.data(), u.data(), v.data(), strideY, strideC, strideC});
    auto still = snapshot.latest();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->width, width);
    EXPECT_EQ(still->height, height);
    ASSERT_EQ(still->i420.size(),
              static_cast<std::size_t>(width * height + 2 * chroma * ((height + 1) / 2)));
    // Row padding is left behind: the packed planes hold only the pixels' values.
    EXPECT_EQ(still->i420[static_cast<std::size_t>(width * height) - 1], 200);
    EXPECT_EQ(still->i420.back(), 240);

    auto png = encodePNG(*still);
    ASSERT_TRUE(png) << png.error();
    ASSERT_GT(png->size(), 24u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin()));
    // IHDR follows the signature: width and height, big-endian.
    EXPECT_EQ(bigEndian(*png, 16), static_cast<std::uint32_t>(width));
    EXPECT_EQ(bigEndian(*png, 20), static_cast<std::uint32_t>(height));
  }
}

TEST(FrameSnapshot, IgnoresAFrameWithoutPlanes) {
  FrameSnapshot snapshot;
  snapshot.store({});
  EXPECT_FALSE(snapshot.latest());
}

}  // namespace
}  // namespace ombrel::companion
