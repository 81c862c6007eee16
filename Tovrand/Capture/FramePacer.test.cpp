#include "Tovrand/Capture/FramePacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1000s;

// Grabs each change as soon as the pacer allows; how long each one waited.
std::vector<Clock::duration> waits(FramePacer& pacer,
                                   const std::vector<Clock::time_point>& changes) {
  std::vector<Clock::duration> out;
  for (auto change : changes) {
    const auto grab = std::max(change, pacer.earliestGrab());
    pacer.grabbed(grab);
    out.push_back(grab - change);
  }
  return out;
}

TEST(FramePacerTest, AChangeThatCameLateDoesNotDelayTheOnesAfterIt) {
  // A screen painted at the stream's own rate, where every fourth paint is late by a third
  // of a frame. Pacing by "one interval since the last grab" would make the next paint wait
  // out that third, and so on, a little more each time.
  struct Case {
    std::int64_t frameRate;
    Clock::duration late;
  };
  for (const Case c : {Case{30, 11ms}, Case{60, 5ms}, Case{30, 16ms}}) {
    FramePacer pacer(c.frameRate);
    std::vector<Clock::time_point> paints;
    for (int i = 0; i < 400; ++i)
      paints.push_back(kStart + i * pacer.interval() + (i % 4 == 3 ? c.late : 0ms));
    for (auto wait : waits(pacer, paints)) EXPECT_EQ(wait, 0ns) << c.frameRate << " fps";
  }
}

TEST(FramePacerTest, AScreenThatChangesAllTheTimeIsGrabbedAtTheFrameRate) {
  for (std::int64_t rate : {1, 15, 30, 60}) {
    FramePacer pacer(rate);
    std::vector<Clock::time_point> changes;
    for (auto t = kStart; t < kStart + 10s; t += 1ms) changes.push_back(t);
    // Each grab takes the newest change: count the distinct grab times over ten seconds.
    std::vector<Clock::time_point> grabs;
    for (auto change : changes) {
      if (change < pacer.earliestGrab()) continue;
      pacer.grabbed(change);
      grabs.push_back(change);
    }
    EXPECT_LE(static_cast<std::int64_t>(grabs.size()), rate * 10 + 1) << rate << " fps";
    EXPECT_GE(static_cast<std::int64_t>(grabs.size()), rate * 10 - 1) << rate << " fps";
    for (std::size_t i = 1; i < grabs.size(); ++i) {
      EXPECT_GE(grabs[i] - grabs[i - 1], pacer.interval() / 2) << rate << " fps";
    }
  }
}

TEST(FramePacerTest, QuietTimeIsNotSavedUpForABurst) {
  FramePacer pacer(30);
  pacer.grabbed(kStart);
  // After a second without changes, a burst of changes one millisecond apart: the first is
  // grabbed at once, and the rest no faster than the rate allows after it.
  const auto burst = kStart + 1s;
  std::vector<Clock::time_point> grabs;
  for (auto t = burst; t < burst + 200ms; t += 1ms) {
    if (t < pacer.earliestGrab()) continue;
    pacer.grabbed(t);
    grabs.push_back(t);
  }
  ASSERT_FALSE(grabs.empty());
  EXPECT_EQ(grabs.front(), burst);
  EXPECT_LE(grabs.size(), 7u);  // 200 ms at 30 fps, and the first one
}

TEST(FramePacerTest, RatesOutsideWhatAStreamRunsAtAreClamped) {
  EXPECT_EQ(FramePacer(0).interval(), 1s);
  EXPECT_EQ(FramePacer(-5).interval(), 1s);
  EXPECT_EQ(FramePacer(5000).interval(), 1ms);
}

}  // namespace
}  // namespace ombrel
