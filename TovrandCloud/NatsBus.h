// The bus over a NATS server, for a cloud of several nodes. The library delivers on threads of its
// own: everything it brings is posted to the hub's thread first.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "TovrandCloud/SignalingBus.h"

namespace ombrel::cloud {

class NatsBus final : public SignalingBus {
 public:
  // Runs a task on the hub's thread, later; from any thread.
  using Post = std::function<void(std::function<void()>)>;

  // Connects once (an error when that fails); afterwards it reconnects for as long as it runs,
  // holding what is published meanwhile, and resubscribes.
  [[nodiscard]] static std::expected<std::unique_ptr<NatsBus>, std::string> connect(
      const std::string& url, const std::string& nodeId, Post post);
  ~NatsBus() override;
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  void setReceiver(Receiver receiver) override;
  void publish(const std::string& subject, std::string message) override;
  void subscribe(const std::string& subject) override;
  void unsubscribe(const std::string& subject) override;
  [[nodiscard]] bool connected() const override;

  // The URL without what it may carry of a user and password, for the log.
  [[nodiscard]] static std::string redacted(const std::string& url);

  // What the library's threads see of the bus.
  struct State;

 private:
  NatsBus() = default;
  std::shared_ptr<State> state_;
};

}  // namespace ombrel::cloud
