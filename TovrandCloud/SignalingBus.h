// What carries the hub's messages between the nodes of one cloud: subjects and opaque messages,
// delivered in the order one node published them on one subject. No bus (the default) is one
// node on its own, the hub as it always was.
#pragma once

#include <functional>
#include <string>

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

}  // namespace ombrel::cloud
