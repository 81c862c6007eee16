/*
 * Checks the default backoff at both ends and the middle of its jitter range, and with inputs
 * outside the accepted ranges.
 */
#include "TovrandKit/CloudSignaling/Backoff.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

struct BackoffCase {
  int attempt;
  double low;   // jitter 0
  double high;  // jitter 1
};

TEST(Backoff, DelaysDoubleFromHalfASecondAndStopAtThirty) {
  // Attempt 5 still doubles to 16, while attempt 6 would reach 32 and is held at 30. The rows for
  // 30 and 1000 share a result because the exponent stops at 30.
  const BackoffCase cases[] = {
      {0, 0.25, 0.5}, {1, 0.5, 1}, {2, 1, 2},   {3, 2, 4},    {4, 4, 8},
      {5, 8, 16},     {6, 15, 30}, {7, 15, 30}, {30, 15, 30}, {1000, 15, 30},
  };
  Backoff backoff;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_DOUBLE_EQ(backoff.delay(c.attempt, 0), c.low);
    EXPECT_DOUBLE_EQ(backoff.delay(c.attempt, 1), c.high);
    EXPECT_DOUBLE_EQ(backoff.delay(c.attempt, 0.5), (c.low + c.high) / 2);
  }
}

TEST(Backoff, NegativeAttemptsAndJitterOutsideTheUnitIntervalAreClamped) {
  Backoff backoff;
  EXPECT_DOUBLE_EQ(backoff.delay(-3, 1), 0.5);
  EXPECT_DOUBLE_EQ(backoff.delay(0, 7), 0.5);
  EXPECT_DOUBLE_EQ(backoff.delay(0, -1), 0.25);
  EXPECT_EQ(backoff.delayDuration(0, 0), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace ombrel
