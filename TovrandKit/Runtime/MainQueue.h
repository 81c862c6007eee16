// The main thread's task queue and the clocks, as every service sees them. Services take a
// MainQueue in their constructor, touch their state only from tasks run on it, and read time only
// through it, so tests can drive them with ManualMainQueue's virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "TovrandKit/Runtime/Clock.h"

namespace ombrel {

// Cancels a delayed task. Copies share the same task; dropping the handle does not cancel it.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  [[nodiscard]] bool isCancelled() const { return cancelled_ && cancelled_->load(); }
  [[nodiscard]] bool isValid() const { return cancelled_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class MainQueue {
 public:
  using Task = std::function<void()>;
  virtual ~MainQueue() = default;

  // Safe from any thread; the task runs later on the main thread, in posting order.
  virtual void post(Task task) = 0;
  virtual TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) = 0;

  [[nodiscard]] virtual WallClock::time_point wallNow() const = 0;
  [[nodiscard]] virtual MonotonicClock::time_point now() const = 0;

  // True on the thread that runs this queue's tasks.
  [[nodiscard]] virtual bool isCurrent() const = 0;

  void assertMainThread() const;
};

}  // namespace ombrel
