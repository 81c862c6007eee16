// The playout-delay extension's wire form: 12-bit minimum then 12-bit maximum, in 10 ms units.
#include "TovrandRTC/Video/PlayoutDelayExtension.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrel {
namespace {

using PlayoutDelayExtension::Delay;

TEST(PlayoutDelayExtension, WritesAndReadsTwelveBitBounds) {
  struct Case {
    Delay delay;
    std::array<std::uint8_t, 3> bytes;
  };
  for (auto c :
       {Case{{0, 0}, {0x00, 0x00, 0x00}}, Case{{1, 2}, {0x00, 0x10, 0x02}},
        Case{{0xabc, 0x123}, {0xab, 0xc1, 0x23}}, Case{{0xfff, 0xfff}, {0xff, 0xff, 0xff}}}) {
    EXPECT_EQ(PlayoutDelayExtension::encode(c.delay), c.bytes) << c.delay.min << "/" << c.delay.max;
    EXPECT_EQ(PlayoutDelayExtension::decode(c.bytes), c.delay) << c.delay.min << "/" << c.delay.max;
  }
  // Beyond 12 bits a bound is held at the largest.
  EXPECT_EQ(PlayoutDelayExtension::encode({0x1000, 0x2000}),
            (std::array<std::uint8_t, 3>{0xff, 0xff, 0xff}));
  EXPECT_FALSE(PlayoutDelayExtension::decode(std::vector<std::uint8_t>{0, 0}));
}

}  // namespace
}  // namespace ombrel
