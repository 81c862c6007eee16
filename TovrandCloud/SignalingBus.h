// What carries the hub's messages between the nodes of one cloud: subjects and opaque messages,
// delivered in the order one node published them on one subject. No bus (the default) is one
// node on its own, the hub as it always was.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ombrel::cloud {

class SignalingBus {
 public:
  // Runs on the hub's thread, never inside one of the calls below.
  using Receiver = std::function<void(const std::string& subject, std::string message)>;
  virtual ~SignalingBus() = default;
  virtual void setReceiver(Receiver receiver) = 0;
  // Never blocks for the other nodes; a node does not hear what it published itself.
  virtual void publish(const std::string& subject, std::string message) = 0;
  virtual void subscribe(const std::string& subject) = 0;
  virtual void unsubscribe(const std::string& subject) = 0;
  [[nodiscard]] virtual bool connected() const = 0;
};

// Several hubs of one process as the nodes of a cloud, for tests of what crosses nodes: each
// node's deliveries wait in its own queue until run() (or the owner) takes them.
class InProcessExchange : public std::enable_shared_from_this<InProcessExchange> {
 public:
  class Node;
  [[nodiscard]] std::shared_ptr<Node> join();
  // Delivers everything queued, and what that makes the hubs publish, until all is quiet.
  void run();
  // A node cut off: it neither hears nor is heard, as if its process had died.
  void cut(Node& node);
  // What waits for the node is lost on the way.
  void lose(Node& node);

 private:
  friend class Node;
  void publish(const Node& from, const std::string& subject, const std::string& message);
  std::vector<std::weak_ptr<Node>> nodes_;
};

class InProcessExchange::Node final : public SignalingBus {
 public:
  explicit Node(std::weak_ptr<InProcessExchange> exchange) : exchange_(std::move(exchange)) {}
  void setReceiver(Receiver receiver) override { receiver_ = std::move(receiver); }
  void publish(const std::string& subject, std::string message) override;
  void subscribe(const std::string& subject) override { ++subjects_[subject]; }
  void unsubscribe(const std::string& subject) override;
  [[nodiscard]] bool connected() const override { return !cut_; }
  // Delivers one queued message; false when none waits.
  bool deliverOne();

 private:
  friend class InProcessExchange;
  std::weak_ptr<InProcessExchange> exchange_;
  Receiver receiver_;
  std::map<std::string, int> subjects_;
  std::deque<std::pair<std::string, std::string>> inbox_;
  bool cut_ = false;
};

}  // namespace ombrel::cloud
