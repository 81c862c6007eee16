#include "TovrandKit/Runtime/GlibMainQueue.h"

namespace ombrel {
namespace {

struct PendingTask {
  MainQueue::Task task;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

gboolean runPending(gpointer data) {
  auto* pending = static_cast<PendingTask*>(data);
  if (!pending->cancelled || !pending->cancelled->load()) pending->task();
  return G_SOURCE_REMOVE;
}

void freePending(gpointer data) {
  delete static_cast<PendingTask*>(data);
}

void attach(GMainContext* context, GSource* source, PendingTask* pending) {
  g_source_set_callback(source, runPending, pending, freePending);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace

GlibMainQueue::GlibMainQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

GlibMainQueue::~GlibMainQueue() {
  g_main_context_unref(context_);
}

void GlibMainQueue::post(Task task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attach(context_, source, new PendingTask{std::move(task), nullptr});
}

TimerHandle GlibMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, {})).count();
  GSource* source = g_timeout_source_new(static_cast<guint>(ms));
  attach(context_, source, new PendingTask{std::move(task), cancelled});
  return TimerHandle(cancelled);
}

WallClock::time_point GlibMainQueue::wallNow() const {
  return WallClock::now();
}

MonotonicClock::time_point GlibMainQueue::now() const {
  return MonotonicClock::now();
}

bool GlibMainQueue::isCurrent() const {
  return g_main_context_is_owner(context_) != 0;
}

}  // namespace ombrel
