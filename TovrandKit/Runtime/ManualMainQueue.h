// A MainQueue with virtual time for tests: nothing runs until the test says so, timers fire
// when the test advances the clock, and a 30-second timeout takes microseconds.
// post() is safe from other threads (network, media), so integration tests can wait for
// real completions with waitUntil().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

class ManualMainQueue final : public MainQueue {
 public:
  ManualMainQueue();
  ~ManualMainQueue() override;

  void post(Task task) override;
  TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) override;
  [[nodiscard]] WallClock::time_point wallNow() const override;
  [[nodiscard]] MonotonicClock::time_point now() const override;
  // The thread that last ran tasks (runUntilIdle, advance, waitUntil), or the constructing thread
  // before that.
  [[nodiscard]] bool isCurrent() const override;

  // Runs every task that is due now, including tasks those tasks post, until none is left.
  // Returns how many ran.
  std::size_t runUntilIdle();
  // Moves virtual time forward, running each timer at its due time, in due order.
  void advance(std::chrono::nanoseconds by);
  // Runs due tasks as they arrive from other threads until `done` holds or `realTimeout` of real
  // time passes. Returns whether `done` held.
  bool waitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds realTimeout = std::chrono::seconds(10));

  void setWallNow(WallClock::time_point t);
  [[nodiscard]] std::size_t pendingCount() const;

 private:
  struct Entry {
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  // Ordered by due time, then by posting order.
  using Key = std::pair<MonotonicClock::time_point, std::uint64_t>;

  bool runOneDue();

  std::atomic<std::thread::id> owner_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::map<Key, Entry> entries_;
  std::uint64_t sequence_ = 0;
  MonotonicClock::time_point now_;
  WallClock::time_point wallNow_;
};

}  // namespace ombrel
