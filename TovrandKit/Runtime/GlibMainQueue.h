// The production MainQueue: tasks run on a GLib main context (the default one unless given),
// which is the thread that runs the application's GMainLoop (or Qt's GLib dispatcher).
#pragma once

#include <glib.h>

#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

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
  [[nodiscard]] bool isCurrent() const override;

  [[nodiscard]] GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
};

}  // namespace ombrel
