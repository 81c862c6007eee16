#include "Tovrand/Host/HostServiceSessionHost.h"

namespace ombrel {
namespace {

class HostServiceSessionHost final : public SessionHost {
 public:
  explicit HostServiceSessionHost(std::shared_ptr<HostService> service)
      : service_(std::move(service)) {}

  void setSend(Sender send) override {
    service_->send = send ? std::move(send) : [](const std::string&, const PeerMessage&) {};
  }
  void handle(const PeerMessage& message, const PairedPeer& from) override {
    service_->handle(message, from);
  }
  void endSession(std::optional<EndReason> reason) override { service_->endSession(reason); }
  std::optional<PairedPeer> connectedPeer() const override {
    return service_->connectedPeer().value();
  }
  std::optional<PeerState> peerState() const override { return service_->peerState().value(); }

  Subscription observe(std::function<void()> changed) override {
    const auto& peer = service_->connectedPeer();
    const auto& state = service_->peerState();
    auto shared = std::make_shared<std::function<void()>>(std::move(changed));
    auto both = std::make_shared<std::pair<Subscription, Subscription>>(
        peer.subscribe([shared](const auto&) { (*shared)(); }),
        state.subscribe([shared](const auto&) { (*shared)(); }));
    return Subscription([both] { both->first.reset(), both->second.reset(); });
  }

 private:
  std::shared_ptr<HostService> service_;
};

}  // namespace

std::shared_ptr<SessionHost> makeSessionHost(std::shared_ptr<HostService> service) {
  return std::make_shared<HostServiceSessionHost>(std::move(service));
}

}  // namespace ombrel
