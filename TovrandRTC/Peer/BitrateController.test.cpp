// The bitrate rules on made-up feedback: each case is a run of polls with the rate expected
// after each one.
#include "TovrandRTC/Peer/BitrateController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel {
namespace {

constexpr BitrateBounds kBounds{1'000'000, 8'000'000};

// The jitter is a filler value: update() does not read it, so no expected rate depends on it.
ReceiverReport report(std::uint32_t sequence, double lost, std::optional<double> rtt = {}) {
  return ReceiverReport{sequence, lost, 0.001, rtt};
}

// Polls are written in plain seconds from the clock's epoch; the cast is explicit because
// floating-point seconds do not convert implicitly to an integer tick count.
MonotonicClock::time_point at(double seconds) {
  return MonotonicClock::time_point{} + std::chrono::duration_cast<MonotonicClock::duration>(
                                            std::chrono::duration<double>(seconds));
}

TEST(BitrateController, FollowsTheFeedbackWithinItsBounds) {
  struct Poll {
    double seconds;
    SenderStats stats;
    std::int64_t bitrate;
  };
  struct Case {
    const char* name;
    std::vector<Poll> polls;
  };
  // Loss is the growth in NACKs over the growth in packets: 60 of 300 is 0.2, so 8,000,000 is
  // multiplied by 0.9. In the growth case the poll at 2 s is still inside the three-second hold.
  // The one at 4 s has two seconds of growth, 6,000,000 × 1.16 = 6,960,000, and the one at 6 s
  // would reach 8,118,144 but stops at the ceiling. Odd results in the heavy-loss case come from
  // truncation, as 2,531,250 × 0.75 is 1,898,437.5.
  const std::vector<Case> cases{
      {"clean feedback keeps the ceiling",
       {{0, {0, 0, {}}, 8'000'000}, {1, {300, 0, report(300, 0)}, 8'000'000}}},
      {"NACKs for a fifth of the packets back off, once per interval",
       {{0, {0, 0, {}}, 8'000'000},
        {1, {300, 60, {}}, 7'200'000},
        {1.5, {450, 90, {}}, 7'200'000},
        {2.5, {750, 150, {}}, 6'480'000}}},
      {"a receiver report's loss backs off without NACKs",
       {{0, {0, 0, report(100, 0)}, 8'000'000}, {1, {300, 0, report(300, 0.25)}, 7'000'000}}},
      {"a report seen before is not counted again",
       {{0, {0, 0, report(100, 0)}, 8'000'000},
        {1, {300, 0, report(300, 0.25)}, 7'000'000},
        {2.5, {600, 0, report(300, 0.25)}, 7'000'000}}},
      {"a round trip grown by a queue backs off",
       {{0, {0, 0, report(100, 0, 0.05)}, 8'000'000},
        {1, {300, 0, report(300, 0, 0.30)}, 6'800'000}}},
      {"a steady long round trip is the path, not a queue",
       {{0, {0, 0, report(100, 0, 0.30)}, 8'000'000},
        {1, {300, 0, report(300, 0, 0.31)}, 8'000'000}}},
      {"clean feedback after the hold grows the rate back to the ceiling",
       {{0, {0, 0, {}}, 8'000'000},
        {1, {300, 150, {}}, 6'000'000},
        {2, {600, 150, {}}, 6'000'000},
        {4, {1200, 150, {}}, 6'960'000},
        {5, {1500, 150, {}}, 7'516'800},
        {6, {1800, 150, {}}, 8'000'000}}},
      {"moderate loss neither backs off nor grows",
       {{0, {0, 0, {}}, 8'000'000},
        {1, {300, 150, {}}, 6'000'000},
        {5, {600, 165, {}}, 6'000'000}}},
      {"sustained heavy loss stops at the floor",
       {{0, {0, 0, {}}, 8'000'000},
        {1, {100, 50, {}}, 6'000'000},
        {2, {200, 100, {}}, 4'500'000},
        {3, {300, 150, {}}, 3'375'000},
        {4, {400, 200, {}}, 2'531'250},
        {5, {500, 250, {}}, 1'898'437},
        {6, {600, 300, {}}, 1'423'827},
        {7, {700, 350, {}}, 1'067'870},
        {8, {800, 400, {}}, 1'000'000}}},
      {"a few packets of an idle screen say nothing about loss",
       {{0, {0, 0, {}}, 8'000'000}, {1, {5, 3, {}}, 8'000'000}}},
      {"counters that go back start the comparison over",
       {{0, {1000, 0, {}}, 8'000'000}, {1, {10, 9, {}}, 8'000'000}, {2, {310, 69, {}}, 7'200'000}}},
  };
  for (const auto& c : cases) {
    // Each case needs its own controller, since the last poll, the lowest round trip and the time
    // of the last back-off carry over between calls.
    BitrateController controller(kBounds, at(0));
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      const auto& poll = c.polls[i];
      EXPECT_EQ(controller.update(poll.stats, at(poll.seconds)), poll.bitrate)
          << c.name << ", poll " << i;
    }
  }
}

TEST(BitrateController, NewBoundsKeepTheRatesPlaceBetweenFloorAndCeiling) {
  struct Case {
    std::int64_t before;  // reached with one heavy-loss poll from the ceiling, or untouched
    BitrateBounds bounds;
    std::int64_t after;
  };
  // The first case sits at the ceiling and must stay there. The other two start halfway, 3,500,000
  // above the floor in a span of 7,000,000, and must land halfway in the new range: 500,000 plus
  // half of 3,500,000 is 2,250,000.
  for (auto c : {Case{8'000'000, {1'500'000, 12'000'000}, 12'000'000},
                 Case{4'500'000, {1'500'000, 12'000'000}, 6'750'000},
                 Case{4'500'000, {500'000, 4'000'000}, 2'250'000}}) {
    BitrateController controller(kBounds, at(0));
    // This poll only sets the baseline; without it the first loss poll would have nothing to be
    // compared with and would leave the rate unchanged.
    controller.update({0, 0, {}}, at(0));
    if (c.before != 8'000'000) {
      // 0.5625 of the ceiling: two polls at half loss.
      controller.update({100, 50, {}}, at(1));
      // Exactly one second after the first back-off is enough, because decreaseTo() refuses only
      // gaps shorter than the interval.
      controller.update({200, 100, {}}, at(2));
    }
    ASSERT_EQ(controller.bitrate(), c.before);
    controller.setBounds(c.bounds);
    EXPECT_EQ(controller.bitrate(), c.after) << c.before << " to " << c.bounds.ceiling;
    EXPECT_EQ(controller.bounds(), c.bounds);
  }
}

}  // namespace
}  // namespace ombrel
