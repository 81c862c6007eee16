/*
 * Passes messages between the nodes of one process through queues, so that a test decides when
 * they arrive. A publish goes through the exchange into the inbox of each other live, uncut node
 * subscribed to the subject, and run() then hands them to the receivers. Nodes and exchange hold
 * each other weakly, so the callers of join() own the nodes.
 */
#include "TovrandCloud/InProcessExchange.h"

namespace ombrel::cloud {

std::shared_ptr<InProcessExchange::Node> InProcessExchange::join() {
  auto node = std::make_shared<Node>(weak_from_this());
  nodes_.push_back(node);
  return node;
}

void InProcessExchange::run() {
  for (bool busy = true; busy;) {
    busy = false;
    // A copy, because a receiver may call join() and grow nodes_ during the loop.
    auto nodes = nodes_;
    for (auto& weak : nodes) {
      // deliverOne() stands first so that || cannot skip it once busy is true.
      if (auto node = weak.lock()) busy = node->deliverOne() || busy;
    }
  }
}

void InProcessExchange::cut(Node& node) {
  node.cut_ = true;
  node.inbox_.clear();
}

void InProcessExchange::lose(Node& node) {
  node.inbox_.clear();
}

void InProcessExchange::publish(const Node& from, const std::string& subject,
                                const std::string& message) {
  if (from.cut_) return;
  for (auto& weak : nodes_) {
    auto node = weak.lock();
    if (!node || node.get() == &from || node->cut_ || !node->subjects_.contains(subject)) continue;
    node->inbox_.emplace_back(subject, message);
  }
}

void InProcessExchange::Node::publish(const std::string& subject, std::string message) {
  if (auto exchange = exchange_.lock()) exchange->publish(*this, subject, message);
}

void InProcessExchange::Node::unsubscribe(const std::string& subject) {
  auto it = subjects_.find(subject);
  // Subscriptions are counted; the subject goes with its last one.
  if (it != subjects_.end() && --it->second <= 0) subjects_.erase(it);
}

bool InProcessExchange::Node::deliverOne() {
  if (inbox_.empty()) return false;
  auto [subject, message] = std::move(inbox_.front());
  inbox_.pop_front();
  if (receiver_) receiver_(subject, std::move(message));
  return true;
}

}  // namespace ombrel::cloud
