// The quiet-screen rule on made-up sessions: each case is a run of checks, one every
// kCheckInterval of virtual time, with what the encoder put out in between and the decision
// expected at each. The run keeps what the video sender keeps between checks (the settled flag,
// the encoder's rate buffer, the largest frame) and encodes the once-more frame when asked to.
#include "TovrandRTC/Video/QuietScreen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace ombrel {
namespace {

// At 8 Mbit/s a 50 ms rate buffer holds 50 000 bytes: frames of 25 000 or more filled it.
constexpr std::int64_t kBitrate = 8'000'000;
constexpr std::int64_t kBuffer = 50;
// The once-more frame, encoded with room to spend.
constexpr std::uint64_t kOnceMoreFrame = 150'000;

struct Step {
  // The largest frame encoded since the check before; nothing: the screen was quiet.
  std::optional<std::uint64_t> frames;
  bool connected = true;
  bool onceMore = false;
  // The encoder's rate buffer after the check; nothing: the case's normal one.
  std::optional<std::int64_t> bufferAfter;
};

Step busy(std::uint64_t largest, bool connected = true) {
  return {largest, connected, false, std::nullopt};
}
Step quiet(bool onceMore, std::int64_t bufferAfter, bool connected = true) {
  return {std::nullopt, connected, onceMore, bufferAfter};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::int64_t bitrate = kBitrate;
  std::int64_t buffer = kBuffer;
};

TEST(QuietScreen, SendsABurstHeldBackByTheRateBufferOnceMoreWithRoomToSpend) {
  const std::vector<Case> cases{
      {"a burst that filled the rate buffer is sent once more, then the buffer goes back",
       {busy(48'000), quiet(true, 200), quiet(false, 50), quiet(false, 50)}},
      {"small frames were at full quality already",
       {busy(3'000), quiet(false, 50), quiet(false, 50)}},
      {"half the rate buffer is held back", {busy(25'000), quiet(true, 200), quiet(false, 50)}},
      {"just under half is not", {busy(24'999), quiet(false, 50), quiet(false, 50)}},
      {"a screen that keeps changing is not interrupted",
       {busy(48'000), busy(48'000), busy(60'000), quiet(true, 200)}},
      {"the once-more frame does not count toward the next burst",
       {busy(48'000), quiet(true, 200), quiet(false, 50), busy(2'000), quiet(false, 50)}},
      {"each burst is measured on its own",
       {busy(48'000), quiet(true, 200), quiet(false, 50), busy(30'000), quiet(true, 200),
        quiet(false, 50)}},
      {"a burst before the connection is up waits for it",
       {busy(48'000, false), quiet(false, 50, false), quiet(false, 50, false), quiet(true, 200),
        quiet(false, 50)}},
      {"the share follows the bitrate the encoder runs at",
       {busy(13'000), quiet(true, 200), quiet(false, 50)},
       4'000'000},
      {"a slower frame rate's larger buffer",
       {busy(48'000), quiet(false, 100), busy(100'000), quiet(true, 400), quiet(false, 100)},
       kBitrate,
       100},
      {"no more than the encoder's largest rate buffer",
       {busy(1'600'000), quiet(true, 10'000), quiet(false, 3'000)},
       kBitrate,
       3'000},
  };
  for (const auto& c : cases) {
    bool settled = false;
    std::int64_t encoderBuffer = c.buffer;
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.frames) largest = std::max(largest, *step.frames);
      const auto decision = QuietScreen::decide({step.frames.has_value(), settled, step.connected,
                                                 c.bitrate, c.buffer, encoderBuffer, largest});
      if (decision.resetLargestFrame) largest = 0;
      if (decision.rateBufferMillis) encoderBuffer = *decision.rateBufferMillis;
      if (decision.onceMore) largest = std::max(largest, kOnceMoreFrame);
      settled = decision.settled;
      const auto at = QuietScreen::kCheckInterval * static_cast<int>(i + 1);
      EXPECT_EQ(decision.onceMore, step.onceMore) << c.name << ", at " << at.count() << " ms";
      EXPECT_EQ(encoderBuffer, step.bufferAfter.value_or(c.buffer))
          << c.name << ", at " << at.count() << " ms";
    }
  }
}

// The rate buffer that a changed frame rate brings is given to the encoder at the next check,
// busy or quiet, unless a once-more frame needs the larger one.
TEST(QuietScreen, PutsTheNormalRateBufferBackWhereverTheEncoderStrayed) {
  struct Row {
    QuietScreen::Check check;
    QuietScreen::Decision decision;
  };
  const std::vector<Row> rows{
      {{true, false, true, kBitrate, 25, 50, 0}, {false, 25, false, false}},
      {{false, true, true, kBitrate, 25, 50, 0}, {false, 25, true, true}},
      {{false, false, true, kBitrate, 25, 50, 20'000}, {true, 100, true, true}},
      {{false, false, false, kBitrate, 25, 25, 20'000}, {false, std::nullopt, false, false}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(QuietScreen::decide(rows[i].check), rows[i].decision) << "row " << i;
  }
}

}  // namespace
}  // namespace ombrel
