// Several hubs of one process as the nodes of one cloud, for tests of what crosses nodes.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TovrandCloud/SignalingBus.h"

namespace ombrel::cloud {

// Each node's deliveries wait in its own queue until run() (or the owner) takes them.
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
