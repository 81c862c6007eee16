// A guarded way to reach a MainQueue from other threads (network completions, workers), for
// owners whose queue may go before their last late completion arrives.
#pragma once

#include <mutex>

#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

// Posts to a MainQueue until disabled; after disable() nothing more reaches the queue, so an
// owner can stop late network completions from touching a queue that is about to go away.
// Safe from any thread.
class MainPoster {
 public:
  explicit MainPoster(MainQueue& queue) : queue_(&queue) {}
  void post(MainQueue::Task task) {
    std::lock_guard lock(mutex_);
    if (queue_) queue_->post(std::move(task));
  }
  void disable() {
    std::lock_guard lock(mutex_);
    queue_ = nullptr;
  }
  // The queue's wall clock, or the system's once disabled.
  [[nodiscard]] WallClock::time_point wallNow() {
    std::lock_guard lock(mutex_);
    return queue_ ? queue_->wallNow() : WallClock::now();
  }

 private:
  std::mutex mutex_;
  MainQueue* queue_;
};

}  // namespace ombrel
