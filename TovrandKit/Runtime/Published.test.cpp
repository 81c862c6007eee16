/*
 * Checks which sets reach a subscriber, and what happens when a subscription is ended during a
 * notification or outlives its publisher.
 */
#include "TovrandKit/Runtime/Published.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ombrel {
namespace {

TEST(Published, ReportsEverySetUntilTheSubscriptionEnds) {
  Published<int> value(1);
  std::vector<int> seen;
  auto subscription = value.subscribe([&](const int& v) { seen.push_back(v); });
  value.set(2);
  value.set(2);
  value.setIfChanged(2);
  value.setIfChanged(3);
  subscription.reset();
  value.set(4);
  // The repeated set(2) is reported, setIfChanged(2) is not, and 4 comes after the subscription
  // ended.
  EXPECT_EQ(seen, (std::vector<int>{2, 2, 3}));
  EXPECT_EQ(value.value(), 4);
}

TEST(Published, ACallbackMayEndAnotherSubscriptionOrOutliveThePublisher) {
  std::optional<Subscription> second;
  int secondCalls = 0;
  Subscription first;
  {
    Published<int> value;
    // Subscribed first and so called first, which ends the second subscription before its turn in
    // the same set.
    first = value.subscribe([&](const int&) { second.reset(); });
    second = value.subscribe([&](const int&) { ++secondCalls; });
    value.set(1);
  }
  EXPECT_EQ(secondCalls, 0);
  first.reset();  // the publisher is gone; ending the subscription is harmless
}

}  // namespace
}  // namespace ombrel
