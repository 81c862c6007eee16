#include "TovrandKit/Runtime/ManualMainQueue.h"

namespace ombrel {

ManualMainQueue::ManualMainQueue()
    : owner_(std::this_thread::get_id()),
      now_(std::chrono::hours(1)),
      // A fixed, recognisable instant: 2025-01-01T00:00:00Z.
      wallNow_(std::chrono::seconds(1735689600)) {}

ManualMainQueue::~ManualMainQueue() {
  // Tasks that other threads posted (under the lock) are taken under it too, so that what those
  // threads wrote into them is seen before they are destroyed; destroyed outside it, as a task's
  // destructor may post.
  decltype(entries_) left;
  {
    std::lock_guard lock(mutex_);
    left.swap(entries_);
  }
}

void ManualMainQueue::post(Task task) {
  // Notified under the lock: once the test thread sees the task it may destroy the queue, so a
  // poster on another thread must be done with the condition variable by then.
  std::lock_guard lock(mutex_);
  entries_.emplace(Key{now_, sequence_++}, Entry{std::move(task), nullptr});
  posted_.notify_all();
}

TimerHandle ManualMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero; otherwise its key would sort ahead of tasks already due.
    entries_.emplace(Key{now_ + std::max(delay, std::chrono::nanoseconds(0)), sequence_++},
                     Entry{std::move(task), cancelled});
    posted_.notify_all();
  }
  return TimerHandle(cancelled);
}

WallClock::time_point ManualMainQueue::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallNow_;
}

MonotonicClock::time_point ManualMainQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualMainQueue::setWallNow(WallClock::time_point t) {
  std::lock_guard lock(mutex_);
  wallNow_ = t;
}

std::size_t ManualMainQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ManualMainQueue::runOneDue() {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.begin();
    if (it == entries_.end() || it->first.first > now_) return false;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  // A cancelled entry stays in the map until its due time, and taking it still returns true, so
  // pendingCount and the total from runUntilIdle include it.
  if (!entry.cancelled || !entry.cancelled->load()) entry.task();
  return true;
}

bool ManualMainQueue::isCurrent() const {
  return owner_.load() == std::this_thread::get_id();
}

std::size_t ManualMainQueue::runUntilIdle() {
  // Set before the first task runs, so that assertMainThread passes inside the tasks.
  owner_.store(std::this_thread::get_id());
  std::size_t ran = 0;
  while (runOneDue()) ++ran;
  return ran;
}

void ManualMainQueue::advance(std::chrono::nanoseconds by) {
  MonotonicClock::time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  for (;;) {
    runUntilIdle();
    std::lock_guard lock(mutex_);
    auto it = entries_.begin();
    if (it == entries_.end() || it->first.first > target) {
      auto step = target - now_;
      now_ = target;
      wallNow_ += std::chrono::duration_cast<WallClock::duration>(step);
      break;
    }
    // Stops at the next due time so that the task sees its own time. With timers at 10 s and 30 s,
    // advancing 29 s steps 10 s, runs the first, then steps the remaining 19 s.
    auto step = it->first.first - now_;
    now_ = it->first.first;
    wallNow_ += std::chrono::duration_cast<WallClock::duration>(step);
  }
  // Picks up tasks that other threads posted after the loop last looked at the map.
  runUntilIdle();
}

bool ManualMainQueue::waitUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds realTimeout) {
  auto deadline = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // Virtual time stands still during the wait, so a timer that is not yet due does not end it.
    auto due = [this] { return !entries_.empty() && entries_.begin()->first.first <= now_; };
    if (!posted_.wait_until(lock, deadline, due)) {
      // runUntilIdle takes this same mutex, which is not recursive. The last pass gives a task
      // that arrived right at the deadline its chance to make done true.
      lock.unlock();
      runUntilIdle();
      return done();
    }
  }
}

}  // namespace ombrel
