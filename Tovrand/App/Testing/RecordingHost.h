// A session host that tests drive by hand behind the app model's seam: it records the messages
// and session ends the model hands it, sends through the model when the test says, and reports
// whichever peer and state the test sets. Main thread only, like the host service it stands for.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tovrand/App/SessionHost.h"

namespace ombrel {

class RecordingHost final : public SessionHost {
 public:
  void setSend(Sender send) override { send_ = std::move(send); }
  void handle(const PeerMessage& message, const PairedPeer& from) override {
    handled.emplace_back(message, from);
  }
  void endSession(std::optional<EndReason> reason) override {
    ended.push_back(reason);
    setSession(std::nullopt, std::nullopt);
  }
  std::optional<PairedPeer> connectedPeer() const override { return peer_; }
  std::optional<PeerState> peerState() const override { return state_; }
  Subscription observe(std::function<void()> changed) override {
    return changes_.subscribe([changed = std::move(changed)](int) { changed(); });
  }

  void setSession(std::optional<PairedPeer> peer, std::optional<PeerState> state) {
    peer_ = std::move(peer);
    state_ = state;
    changes_.set(changes_.value() + 1);
  }
  // As the host service sends: through the model, which seals and signals it.
  void send(const std::string& to, const PeerMessage& message) {
    if (send_) send_(to, message);
  }

  std::vector<std::pair<PeerMessage, PairedPeer>> handled;
  std::vector<std::optional<EndReason>> ended;

 private:
  Sender send_;
  std::optional<PairedPeer> peer_;
  std::optional<PeerState> state_;
  Published<int> changes_{0};
};

}  // namespace ombrel
