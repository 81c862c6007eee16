/*
 * Checks the queue that other tests rely on: posting order, virtual timers, waiting for another
 * thread and which thread counts as the main one. Timers of many seconds need no sleeping, because
 * advance moves the clock. Only the waitUntil test spends real time, to let a worker post late.
 */
#include "TovrandKit/Runtime/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ombrel {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueue, RunsPostedTasksInOrderOnlyWhenAsked) {
  ManualMainQueue queue;
  std::vector<int> ran;
  queue.post([&] { ran.push_back(1); });
  queue.post([&] {
    ran.push_back(2);
    queue.post([&] { ran.push_back(3); });
  });
  EXPECT_TRUE(ran.empty());
  // The third task is posted while the second runs, and the same call still runs and counts it.
  EXPECT_EQ(queue.runUntilIdle(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(ManualMainQueue, TimersFireAtTheirDueTimeInDueOrderAndCancelledOnesNever) {
  ManualMainQueue queue;
  auto start = queue.now();
  auto wallStart = queue.wallNow();
  std::vector<std::pair<int, MonotonicClock::duration>> fired;
  // id is copied because the parameter is gone once record returns; the locals captured by
  // reference outlive the timers.
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, queue.now() - start); }; };
  queue.postAfter(30s, record(30));
  queue.postAfter(10s, record(10));
  auto cancelled = queue.postAfter(20s, record(20));
  // A timer posted from a timer runs when its own time comes within the same advance.
  queue.postAfter(5s, [&] { queue.postAfter(10s, record(15)); });
  cancelled.cancel();

  queue.advance(29s);
  // By 29 s the timers for 10 and 15 have recorded. The one at 5 s only posts another, the one at
  // 20 s is cancelled and the one at 30 s is not yet due.
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(10, MonotonicClock::duration(10s)));
  EXPECT_EQ(fired[1], std::make_pair(15, MonotonicClock::duration(15s)));
  queue.advance(1s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2].first, 30);
  EXPECT_EQ(queue.now() - start, 30s);
  EXPECT_EQ(queue.wallNow() - wallStart, 30s);
}

TEST(ManualMainQueue, WaitUntilRunsTasksPostedFromAnotherThread) {
  ManualMainQueue queue;
  // A plain bool is enough: the worker only posts, and the task that writes it runs on the waiting
  // thread.
  bool done = false;
  std::thread worker([&] {
    std::this_thread::sleep_for(10ms);
    queue.post([&] { done = true; });
  });
  EXPECT_TRUE(queue.waitUntil([&] { return done; }, 5s));
  worker.join();
  // Nothing can satisfy this condition, so the call has to give up after 10 ms of real time.
  EXPECT_FALSE(queue.waitUntil([] { return false; }, 10ms));
}

TEST(ManualMainQueue, TheMainThreadIsTheOneThatRunsItsTasks) {
  ManualMainQueue queue;
  EXPECT_TRUE(queue.isCurrent());
  bool otherIsCurrent = true;
  std::thread([&] { otherIsCurrent = queue.isCurrent(); }).join();
  EXPECT_FALSE(otherIsCurrent);

  // A thread that drives the queue becomes its main thread, and its tasks see that.
  bool taskSawCurrent = false;
  queue.post([&] { taskSawCurrent = queue.isCurrent(); });
  // Joining before the checks makes the task's write visible to this thread.
  std::thread([&] { queue.runUntilIdle(); }).join();
  EXPECT_TRUE(taskSawCurrent);
  EXPECT_FALSE(queue.isCurrent());
  // No task is due, yet driving the queue is enough to make this thread the main one again.
  queue.advance(1s);
  EXPECT_TRUE(queue.isCurrent());
}

TEST(ManualMainQueue, AssertMainThreadAbortsOffTheMainThread) {
  // This style starts the test program afresh for the death check instead of carrying on in a bare
  // fork, which suits a statement that creates a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ManualMainQueue queue;
  queue.assertMainThread();
  EXPECT_DEATH(std::thread([&] { queue.assertMainThread(); }).join(), "off the main thread");
}

}  // namespace
}  // namespace ombrel
