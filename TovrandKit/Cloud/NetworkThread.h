// The one network thread: an Asio io_context that runs every HTTP and WebSocket transfer of the
// process. Nothing on it touches service state; completions are posted to the caller's MainQueue.
// Nothing on it blocks either: calls that may wait (the keychain's D-Bus calls, which can sit on
// an unlock prompt) run on the BlockingWorker. SerialExecutor is a strand on either thread, for
// components that keep state of their own there.
#pragma once

#include <functional>
#include <memory>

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

}  // namespace ombrel
