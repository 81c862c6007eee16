/*
 * Tests the replay cache by itself, with made-up digests and times passed in by hand, so that
 * expiry, renewal and a clock running backwards are checked without waiting.
 */
#include "TovrandKit/Sealing/SeenMessages.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using std::chrono::seconds;

// Equal tags give equal digests and different tags different ones, which is all the cache looks
// at.
Digest digest(std::uint8_t tag) {
  Digest d{};
  d[0] = tag;
  d[31] = tag;
  return d;
}

const WallClock::time_point t0 = WallClock::time_point(seconds(1'765'843'200));

TEST(SeenMessages, NewThenSeen) {
  SeenMessages seen;
  EXPECT_TRUE(seen.markSeen(digest(1), t0));
  EXPECT_FALSE(seen.markSeen(digest(1), t0));
  EXPECT_TRUE(seen.markSeen(digest(2), t0));
}

TEST(SeenMessages, AnEntryIsForgottenAt600SecondsAndKeptAt599) {
  SeenMessages kept;
  ASSERT_TRUE(kept.markSeen(digest(1), t0));
  EXPECT_TRUE(kept.markSeen(digest(9), t0 + seconds(599)));
  EXPECT_FALSE(kept.markSeen(digest(1), t0 + seconds(599)));

  SeenMessages forgotten;
  ASSERT_TRUE(forgotten.markSeen(digest(1), t0));
  // An unrelated digest triggers the pruning. The cutoff is t0 + 600 - 600 = t0, so digest 1 goes
  // and only digest 9 is counted.
  EXPECT_TRUE(forgotten.markSeen(digest(9), t0 + seconds(600)));
  EXPECT_EQ(forgotten.size(), 1u);
  EXPECT_TRUE(forgotten.markSeen(digest(1), t0 + seconds(600)));
}

TEST(SeenMessages, AReplayAttemptRenewsTheEntry) {
  SeenMessages seen;
  // Renewed at 500, the entry lasts until 1100. At 1000 the cutoff is 400, so it is still found.
  ASSERT_TRUE(seen.markSeen(digest(1), t0));
  EXPECT_FALSE(seen.markSeen(digest(1), t0 + seconds(500)));
  // Without the renewal it would be gone at t0 + 600.
  EXPECT_FALSE(seen.markSeen(digest(1), t0 + seconds(1000)));
}

TEST(SeenMessages, PruningFollowsTimesNotInsertionOrder) {
  // A clock that stepped back: the later insertion carries the earlier time.
  SeenMessages seen;
  ASSERT_TRUE(seen.markSeen(digest(1), t0 + seconds(100)));
  ASSERT_TRUE(seen.markSeen(digest(2), t0));
  EXPECT_TRUE(seen.markSeen(digest(3), t0 + seconds(650)));  // prunes 2 (t0), keeps 1 (t0+100)
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen.markSeen(digest(1), t0 + seconds(650)));
  EXPECT_TRUE(seen.markSeen(digest(2), t0 + seconds(650)));
}

}  // namespace
}  // namespace ombrel
