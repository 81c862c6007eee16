/*
 * Checks that the memory store starts with what it was given, is cleared by saving nothing, and
 * hands out whole records under concurrent use.
 */
#include "TovrandKit/Stores/MemoryTokenStore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ombrel {
namespace {

const Tokens kTokens{"access", "refresh", "account", "device", std::nullopt};

TEST(MemoryTokenStore, StartsWithTheTokensItWasBuiltWith) {
  MemoryTokenStore store(kTokens);
  EXPECT_EQ(*store.load(), kTokens);
  store.save(std::nullopt);
  EXPECT_EQ(*store.load(), std::nullopt);
}

TEST(MemoryTokenStore, SaveReplacesAndConcurrentCallsSeeWholeRecords) {
  MemoryTokenStore store;
  EXPECT_EQ(*store.load(), std::nullopt);
  Tokens other{"a2", "r2", "account", "device", WallClock::time_point{}};
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        store.save(t % 2 ? kTokens : other);
        auto now = *store.load();
        // The two records differ in both tokens and in the expiry, so a copy taken halfway through
        // a save would equal neither.
        if (now && *now != kTokens && *now != other) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace ombrel
