// The production MainQueue: tasks run on a GLib main context (the default one unless given),
// which is the thread that runs the application's GMainLoop (or Qt's GLib dispatcher). Delayed
// tasks wait on one CLOCK_BOOTTIME timerfd attached to that context, so a timeout keeps counting
// while the machine sleeps (GLib's own timeouts use a clock that stops).
#pragma once

#include <glib.h>

#include <memory>

#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

namespace detail {
struct GlibQueueState;
}

class GlibMainQueue final : public MainQueue {
 public:
  explicit GlibMainQueue(GMainContext* context = nullptr);
  ~GlibMainQueue() override;
  GlibMainQueue(const GlibMainQueue&) = delete;
  GlibMainQueue& operator=(const GlibMainQueue&) = delete;

  void post(Task task) override;
  TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) override;
  [[nodiscard]] WallClock::time_point wallNow() const override;
  [[nodiscard]] MonotonicClock::time_point now() const override;
  // The thread that iterates the context: the one that last ran a task of this queue (the
  // constructing thread until then), or whichever thread holds the context right now.
  [[nodiscard]] bool isCurrent() const override;

  [[nodiscard]] GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  // Shared with the tasks in flight, which may outlive the queue.
  std::shared_ptr<detail::GlibQueueState> state_;
  GSource* timerSource_;
};

}  // namespace ombrel
