// The one network thread: an Asio io_context that runs every HTTP and WebSocket transfer of the
// process. Nothing on it touches service state; completions are posted to the caller's MainQueue.
// SerialExecutor is a strand on it, for components that keep state of their own there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "TovrandKit/Runtime/MainQueue.h"

namespace boost::asio {
class io_context;
}

namespace ombrel {

class NetworkThread {
 public:
  static NetworkThread& shared();

  NetworkThread();
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  [[nodiscard]] boost::asio::io_context& context();
  [[nodiscard]] bool isCurrent() const;
  void post(std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs posted tasks one at a time, in order, on the network thread.
class SerialExecutor {
 public:
  explicit SerialExecutor(NetworkThread& thread = NetworkThread::shared());
  void post(std::function<void()> task) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Posts to a MainQueue until disabled; after disable() nothing more reaches the queue, so an
// owner can stop late network completions from touching a queue that is about to go away.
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

 private:
  std::mutex mutex_;
  MainQueue* queue_;
};

}  // namespace ombrel
