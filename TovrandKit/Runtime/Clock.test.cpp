/*
 * Checks the wall time conversions against tables of inputs and exact expected results, both for
 * ordinary dates and at or beyond the clamping limit. The first test feeds the two number readers,
 * the second feeds wallTimeAfter, and the last one compares and subtracts clamped times.
 */
#include "TovrandKit/Runtime/Clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ombrel {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
const WallClock::time_point kLatest(kWallTimeLimit);
const WallClock::time_point kEarliest(-kWallTimeLimit);
// 2025-01-01T00:00:00Z
const WallClock::time_point kNow(seconds(1'735'689'600));

struct ConversionCase {
  const char* name;
  // A function pointer lets rows for both converters share one table and one loop.
  WallClock::time_point (*convert)(double);
  double value;
  WallClock::time_point expected;
};

TEST(Clock, OutsideNumbersBecomeTimesClampedToTheLimitWithoutOverflow) {
  // The fractions show that precision survives: 0.25 ms is 250 microseconds, and 757'382'400.25 +
  // 978'307'200 is 1'735'689'600.25 s, a quarter second past kNow. 1e13 ms is 1e16 microseconds,
  // beyond the limit of 4.6e15.
  const ConversionCase cases[] = {
      {"unix millis, 1970", fromUnixMillis, 0, WallClock::time_point()},
      {"unix millis, 2025", fromUnixMillis, 1'735'689'600'000.25, kNow + microseconds(250)},
      {"unix millis, year 2286", fromUnixMillis, 1e13, kLatest},
      {"unix millis, year 1653", fromUnixMillis, -1e13, kEarliest},
      {"unix millis, largest double", fromUnixMillis, kMaxDouble, kLatest},
      {"unix millis, lowest double", fromUnixMillis, -kMaxDouble, kEarliest},
      {"unix millis, infinity", fromUnixMillis, kInfinity, kLatest},
      {"unix millis, not a number", fromUnixMillis, std::nan(""), WallClock::time_point()},
      {"reference seconds, 2001", fromReferenceSeconds, 0,
       WallClock::time_point(seconds(kReferenceDateUnixSeconds))},
      {"reference seconds, 2025", fromReferenceSeconds, 757'382'400.25,
       kNow + microseconds(250'000)},
      {"reference seconds, 1e13", fromReferenceSeconds, 1e13, kLatest},
      {"reference seconds, -1e13", fromReferenceSeconds, -1e13, kEarliest},
      {"reference seconds, largest double", fromReferenceSeconds, kMaxDouble, kLatest},
      {"reference seconds, minus infinity", fromReferenceSeconds, -kInfinity, kEarliest},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.convert(c.value), c.expected);
  }
}

struct AfterCase {
  const char* name;
  WallClock::time_point from;
  double seconds;
  WallClock::time_point expected;
};

TEST(Clock, MovingATimeBySecondsClampsToTheLimitWithoutOverflow) {
  // 8e9 s fits in 64-bit nanoseconds by itself, but added to kNow it would be about 9.7e18, past
  // the maximum of about 9.22e18. The last row shows that the start is clamped before the hour is
  // added.
  const AfterCase cases[] = {
      {"an hour", kNow, 3600, kNow + std::chrono::hours(1)},
      {"a fraction, back", kNow, -0.5, kNow - std::chrono::milliseconds(500)},
      {"8e9 seconds", kNow, 8e9, kLatest},
      {"-8e9 seconds", kNow, -8e9, kEarliest},
      {"largest double", kNow, kMaxDouble, kLatest},
      {"minus infinity", kNow, -kInfinity, kEarliest},
      {"not a number", kNow, std::nan(""), kNow},
      {"from the latest", kLatest, 1, kLatest},
      {"from the clock's end", WallClock::time_point::max(), 1, kLatest},
      {"from the clock's start", WallClock::time_point::min(), -1, kEarliest},
      {"from the clock's start, forward", WallClock::time_point::min(), 3600,
       kEarliest + std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wallTimeAfter(c.from, c.seconds), c.expected);
  }
}

TEST(Clock, ClampedTimesCanBeComparedAndSubtracted) {
  auto latest = fromUnixMillis(1e13);
  auto earliest = fromReferenceSeconds(-1e13);
  EXPECT_GT(latest, kNow);
  EXPECT_LT(earliest, kNow);
  // The widest difference is 9.2e18 ns, just inside 64 bits; a much larger limit would make it
  // wrap to a negative value.
  EXPECT_GT(latest - earliest, WallClock::duration::zero());
  // The limit is a whole 4'600'000'000 s, which a double holds exactly, so the round trip may be
  // compared for equality.
  EXPECT_EQ(fromReferenceSeconds(referenceSeconds(latest)), latest);
}

}  // namespace
}  // namespace ombrel
