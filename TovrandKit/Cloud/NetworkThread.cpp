/*
 * Runs Asio contexts on threads of their own, one thread for each context. The blocking worker is
 * a second such thread under another name, so a task that waits there leaves the network context
 * running. Serial executors add a strand on top of either context.
 */
#include "TovrandKit/Cloud/NetworkThread.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace ombrel {

namespace asio = boost::asio;

struct NetworkThread::Impl {
  asio::io_context context{1};
  // Keeps run() from returning while nothing is queued. It is built from `context`, so it must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

NetworkThread& NetworkThread::shared() {
  static NetworkThread instance;
  return instance;
}

NetworkThread::NetworkThread(const char* name) : impl_(std::make_unique<Impl>()) {
  // Started in the body, once impl_ is set, because the thread uses it at once. `name` is captured
  // as a pointer and must still be valid when the thread reads it.
  impl_->thread = std::thread([this, name] {
    pthread_setname_np(pthread_self(), name);
    impl_->context.run();
  });
}

NetworkThread::~NetworkThread() {
  impl_->work.reset();
  // run() returns without working through its queue, so tasks still waiting are not run; join()
  // then waits for a handler already in progress.
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

asio::io_context& NetworkThread::context() {
  return impl_->context;
}

bool NetworkThread::isCurrent() const {
  return impl_->context.get_executor().running_in_this_thread();
}

void NetworkThread::post(std::function<void()> task) {
  asio::post(impl_->context, std::move(task));
}

BlockingWorker& BlockingWorker::shared() {
  static BlockingWorker instance;
  return instance;
}

BlockingWorker::BlockingWorker() : thread_(std::make_unique<NetworkThread>("ombrel-blocking")) {}
BlockingWorker::~BlockingWorker() = default;

asio::io_context& BlockingWorker::context() {
  return thread_->context();
}

bool BlockingWorker::isCurrent() const {
  return thread_->isCurrent();
}

struct SerialExecutor::Impl {
  explicit Impl(asio::io_context& context) : strand(asio::make_strand(context)) {}
  asio::strand<asio::io_context::executor_type> strand;
};

// Copies of an executor share this one strand, so tasks posted through different copies still run
// one at a time. The thread is not owned and has to outlive its executors.
SerialExecutor::SerialExecutor(NetworkThread& thread)
    : impl_(std::make_shared<Impl>(thread.context())) {}

SerialExecutor::SerialExecutor(BlockingWorker& worker)
    : impl_(std::make_shared<Impl>(worker.context())) {}

void SerialExecutor::post(std::function<void()> task) const {
  asio::post(impl_->strand, std::move(task));
}

}  // namespace ombrel
