#include "TovrandKit/Runtime/GlibMainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Runs a real GMainLoop on a private context, so the test neither depends on nor disturbs the
// default one. Every wait is bounded by a guard that quits the loop.
class GlibMainQueueTest : public ::testing::Test {
 protected:
  GlibMainQueueTest()
      : context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        queue_(std::make_unique<GlibMainQueue>(context_)) {}
  ~GlibMainQueueTest() override {
    queue_.reset();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs the loop until a task calls quit() or `limit` passes. Returns whether a task quit it.
  bool runLoop(std::chrono::milliseconds limit = 10s) {
    guardFired_ = false;
    GSource* guard = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        guard,
        [](gpointer self) -> gboolean {
          auto* test = static_cast<GlibMainQueueTest*>(self);
          test->guardFired_ = true;
          g_main_loop_quit(test->loop_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(guard, context_);
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
    g_source_destroy(guard);
    g_source_unref(guard);
    return !guardFired_;
  }
  void quit() { g_main_loop_quit(loop_); }

  GMainContext* context_;
  GMainLoop* loop_;
  std::unique_ptr<GlibMainQueue> queue_;
  bool guardFired_ = false;
};

TEST_F(GlibMainQueueTest, TasksPostedFromOtherThreadsRunInOrderOnTheLoopThread) {
  std::vector<int> ran;
  std::thread::id loopThread = std::this_thread::get_id();
  bool onLoopThread = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      queue_->post([&, i] {
        onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
        ran.push_back(i);
        if (i == 99) quit();
      });
    }
  });
  poster.join();
  ASSERT_TRUE(runLoop());
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(onLoopThread);
}

TEST_F(GlibMainQueueTest, DelayedTasksFireInDueOrderAndCancelledOnesNever) {
  std::vector<int> fired;
  queue_->postAfter(5ms, [&] { fired.push_back(-1); }).cancel();
  queue_->postAfter(60ms, [&] {
    fired.push_back(60);
    quit();
  });
  queue_->postAfter(20ms, [&] { fired.push_back(20); });
  // A timer posted by a timer waits its own delay, and may still come before later ones.
  queue_->postAfter(0ms, [&] {
    fired.push_back(0);
    queue_->postAfter(1ms, [&] { fired.push_back(1); });
  });
  auto late = queue_->postAfter(30ms, [&] { fired.push_back(-2); });
  late.cancel();
  ASSERT_TRUE(runLoop());
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 20, 60}));
  EXPECT_TRUE(late.isCancelled());
}

TEST_F(GlibMainQueueTest, ADelayedTaskPostedFromAnotherThreadWakesTheSleepingLoop) {
  // The loop has nothing to do and blocks in poll; only the re-armed timer can wake it.
  std::atomic<bool> fired{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    queue_->postAfter(10ms, [&] {
      fired = true;
      quit();
    });
  });
  bool quitByTask = runLoop();
  poster.join();
  EXPECT_TRUE(quitByTask);
  EXPECT_TRUE(fired);
}

TEST_F(GlibMainQueueTest, TheMainThreadIsTheOneThatRunsTheContext) {
  EXPECT_TRUE(queue_->isCurrent());
  bool otherThreadIsCurrent = true;
  std::thread([&] { otherThreadIsCurrent = queue_->isCurrent(); }).join();
  EXPECT_FALSE(otherThreadIsCurrent);

  // Once another thread runs the loop, that thread is the main thread and this one is not.
  bool loopThreadIsCurrent = false;
  std::thread looper([&] {
    g_main_context_push_thread_default(context_);
    queue_->post([&] {
      loopThreadIsCurrent = queue_->isCurrent();
      g_main_loop_quit(loop_);
    });
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  looper.join();
  EXPECT_TRUE(loopThreadIsCurrent);
  EXPECT_FALSE(queue_->isCurrent());
}

TEST_F(GlibMainQueueTest, AssertMainThreadAbortsOffTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  queue_->assertMainThread();
  EXPECT_DEATH(std::thread([&] { queue_->assertMainThread(); }).join(), "off the main thread");
}

}  // namespace
}  // namespace ombrel
