/*
 * Runs tasks on a GLib main context, at once or after a delay. An immediate task becomes a
 * one-shot idle source that the context owns. Delayed tasks wait in a sorted map with one timerfd
 * armed for the earliest; when it expires, the attached source calls runDue, which runs what is
 * due and arms the timerfd again. The state behind this is reference counted, because posted tasks
 * can still run after the queue is destroyed.
 */
#include "TovrandKit/Runtime/GlibMainQueue.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace ombrel {
namespace detail {

// `mutex` guards `timers`, `sequence` and the arming of the timerfd; `owner` is atomic and is read
// without it.
struct GlibQueueState {
  struct Timer {
    MainQueue::Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  // Ordered by due time, then by posting order.
  using Key = std::pair<MonotonicClock::time_point, std::uint64_t>;

  GlibQueueState() : owner(std::this_thread::get_id()) {
    timerFd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0) {
      // Without it no delayed task could ever run; every session timeout would hang.
      std::fprintf(stderr, "ombrel: timerfd_create(CLOCK_BOOTTIME) failed: %s\n",
                   std::strerror(errno));
      std::abort();
    }
  }
  // Runs when the last reference goes, be it the queue's or a pending task's.
  ~GlibQueueState() { ::close(timerFd); }
  GlibQueueState(const GlibQueueState&) = delete;
  GlibQueueState& operator=(const GlibQueueState&) = delete;

  // Caller holds `mutex`. Absolute time, so a deadline that passed during sleep fires on wake.
  void armLocked() const {
    // Left at zero for an empty map, which disarms the timerfd.
    itimerspec spec{};
    if (!timers.empty()) {
      auto due = timers.begin()->first.first.time_since_epoch().count();
      // An all-zero value would disarm the timer instead of firing it.
      if (due <= 0) due = 1;
      // The nanosecond field must stay below one second: 1'500'000'000 becomes 1 s and 500'000'000
      // ns.
      spec.it_value.tv_sec = static_cast<time_t>(due / 1'000'000'000);
      spec.it_value.tv_nsec = static_cast<long>(due % 1'000'000'000);
    }
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  TimerHandle add(std::chrono::nanoseconds delay, MainQueue::Task task) {
    // Clamped so that adding it to the clock cannot overflow.
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    delay = std::clamp(delay, std::chrono::nanoseconds(0), kLongest);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex);
    // The sequence number makes each key unique, so two timers with the same due time both get in
    // and keep their posting order.
    auto [it, inserted] = timers.emplace(Key{MonotonicClock::now() + delay, sequence++},
                                         Timer{std::move(task), cancelled});
    // Only a new earliest timer changes the wake-up time. With one due in 60 ms, adding 20 ms
    // re-arms, while adding 80 ms does not.
    if (it == timers.begin()) armLocked();
    return TimerHandle(cancelled);
  }

  // Runs, in due order, the timers that were due and posted when the timerfd fired; timers
  // that those tasks post wait for the next dispatch, so a zero-delay chain cannot starve the loop.
  void runDue() {
    owner.store(std::this_thread::get_id());
    std::uint64_t expirations = 0;
    // Takes the expiry count so that the descriptor stops being readable; being non-blocking, the
    // read returns at once even if there is none.
    [[maybe_unused]] auto n = ::read(timerFd, &expirations, sizeof expirations);
    const auto now = MonotonicClock::now();
    std::uint64_t postedBefore = 0;
    {
      std::lock_guard lock(mutex);
      // With sequences 0 and 1 in the map this is 2, so a timer that one of their tasks posts gets
      // 2 or more and is passed over below.
      postedBefore = sequence;
    }
    for (;;) {
      Timer timer;
      {
        // The search restarts from the front each round because a task may have changed the map.
        // The lock ends before the task runs, since the task may call postAfter, which takes the
        // same mutex.
        std::lock_guard lock(mutex);
        auto it = timers.begin();
        while (it != timers.end() && it->first.first <= now && it->first.second >= postedBefore) {
          ++it;
        }
        if (it == timers.end() || it->first.first > now) {
          // If a passed-over timer is already due, this arms a time in the past, which expires
          // immediately and leads to another dispatch.
          armLocked();
          return;
        }
        timer = std::move(it->second);
        timers.erase(it);
      }
      // Checked right before the call, so a task can still cancel a later one of the same batch. A
      // cancelled timer stays in the map until it is due.
      if (!timer.cancelled->load()) timer.task();
    }
  }

  void clear() {
    // Declared outside the locked block so that the tasks, and whatever they captured, are
    // destroyed after the mutex is released.
    std::map<Key, Timer> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(timers);
      armLocked();
    }
  }

  std::atomic<std::thread::id> owner;
  int timerFd = -1;
  std::mutex mutex;
  std::map<Key, Timer> timers;
  std::uint64_t sequence = 0;
};

}  // namespace detail

namespace {

using detail::GlibQueueState;

struct PendingTask {
  MainQueue::Task task;
  std::shared_ptr<GlibQueueState> state;
};

gboolean runPending(gpointer data) {
  auto* pending = static_cast<PendingTask*>(data);
  // Set before the task runs, so isCurrent() is true inside it.
  pending->state->owner.store(std::this_thread::get_id());
  pending->task();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not the task ran, so the task is freed
// either way.
void freePending(gpointer data) {
  delete static_cast<PendingTask*>(data);
}

// A GSource that watches the queue's timerfd.
struct TimerSource {
  // Must be the first member: GLib allocates the whole struct but hands out a GSource pointer,
  // which is cast back.
  GSource source;
  // Not owned; the queue destroys the source before it gives up its reference to the state.
  GlibQueueState* state;
  gpointer tag;
};

gboolean timerCheck(GSource* source) {
  auto* timer = reinterpret_cast<TimerSource*>(source);
  return (g_source_query_unix_fd(source, timer->tag) & G_IO_IN) != 0;
}

gboolean timerDispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<TimerSource*>(source)->state->runDue();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kTimerSourceFuncs = {nullptr, timerCheck, timerDispatch, nullptr, nullptr, nullptr};

}  // namespace

GlibMainQueue::GlibMainQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      state_(std::make_shared<GlibQueueState>()),
      timerSource_(g_source_new(&kTimerSourceFuncs, sizeof(TimerSource))) {
  auto* timer = reinterpret_cast<TimerSource*>(timerSource_);
  timer->state = state_.get();
  timer->tag = g_source_add_unix_fd(timerSource_, state_->timerFd, G_IO_IN);
  g_source_set_priority(timerSource_, G_PRIORITY_DEFAULT);
  g_source_set_name(timerSource_, "ombrel timers");
  // Attached last, because a thread already running the context may dispatch the source right
  // away.
  g_source_attach(timerSource_, context_);
}

GlibMainQueue::~GlibMainQueue() {
  // The source goes first so that the context stops polling the timerfd before it can be closed.
  // Delayed tasks are then dropped, while tasks already given to post() stay with the context.
  g_source_destroy(timerSource_);
  g_source_unref(timerSource_);
  state_->clear();
  g_main_context_unref(context_);
}

void GlibMainQueue::post(Task task) {
  GSource* source = g_idle_source_new();
  // Raised from the lower idle priority to that of the timers. GLib dispatches sources of equal
  // priority in the order they were attached, which keeps posting order.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runPending, new PendingTask{std::move(task), state_}, freePending);
  g_source_attach(source, context_);
  // The context holds its own reference from the attach on.
  g_source_unref(source);
}

TimerHandle GlibMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
  // Needs no explicit wake-up of the loop, even from another thread: the armed timerfd becomes
  // readable and ends the poll.
  return state_->add(delay, std::move(task));
}

WallClock::time_point GlibMainQueue::wallNow() const {
  return WallClock::now();
}

MonotonicClock::time_point GlibMainQueue::now() const {
  return MonotonicClock::now();
}

bool GlibMainQueue::isCurrent() const {
  return state_->owner.load() == std::this_thread::get_id() ||
         g_main_context_is_owner(context_) != 0;
}

}  // namespace ombrel
