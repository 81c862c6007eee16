#include "TovrandKit/Runtime/GlibMainQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Runs a private main loop, so the test neither depends on nor disturbs the default context.
class GlibMainQueueTest : public ::testing::Test {
 protected:
  GlibMainQueueTest() : context_(g_main_context_new()), queue_(context_) {}
  ~GlibMainQueueTest() override { g_main_context_unref(context_); }

  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    g_main_context_push_thread_default(context_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  GlibMainQueue queue_;
};

TEST_F(GlibMainQueueTest, TasksPostedFromOtherThreadsRunInOrderOnTheLoopThread) {
  std::vector<int> ran;
  std::thread::id loopThread = std::this_thread::get_id();
  bool onLoopThread = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      queue_.post([&, i] {
        onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
        ran.push_back(i);
      });
    }
  });
  poster.join();
  runUntil([&] { return ran.size() == 100; });
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(onLoopThread);
}

TEST_F(GlibMainQueueTest, DelayedTasksWaitTheirTimeAndCancelledOnesNeverRun) {
  bool cancelledRan = false;
  bool late = false;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  queue_.postAfter(5ms, [&] { cancelledRan = true; }).cancel();
  queue_.postAfter(30ms, [&] {
    late = true;
    waited = std::chrono::steady_clock::now() - start;
  });
  runUntil([&] { return late; });
  EXPECT_TRUE(late);
  EXPECT_FALSE(cancelledRan);
  EXPECT_GE(waited, 30ms);
}

}  // namespace
}  // namespace ombrel
