// The one network thread: an Asio io_context that runs every HTTP and WebSocket transfer of the
// process. Nothing on it touches service state; completions are posted to the caller's MainQueue.
// Nothing on it blocks either: calls that may wait (the keychain's D-Bus calls, which can sit on
// an unlock prompt) run on the BlockingWorker. SerialExecutor is a strand on either thread, for
// components that keep state of their own there.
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

  // `name` is the thread's name, 15 bytes at most.
  explicit NetworkThread(const char* name = "ombrel-net");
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

// The one thread for blocking calls, so that they never stall the sockets.
class BlockingWorker {
 public:
  static BlockingWorker& shared();

  BlockingWorker();
  ~BlockingWorker();
  BlockingWorker(const BlockingWorker&) = delete;
  BlockingWorker& operator=(const BlockingWorker&) = delete;

  [[nodiscard]] boost::asio::io_context& context();
  [[nodiscard]] bool isCurrent() const;

 private:
  std::unique_ptr<NetworkThread> thread_;
};

// Runs posted tasks one at a time, in order, on the thread it was made for.
class SerialExecutor {
 public:
  explicit SerialExecutor(NetworkThread& thread = NetworkThread::shared());
  explicit SerialExecutor(BlockingWorker& worker);
  void post(std::function<void()> task) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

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
