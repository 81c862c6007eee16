// What the app model needs from the host service: hand it opened session messages, give it the
// way to send its own, end its session, and read and observe who is connected. The host service
// satisfies it (Host/HostServiceSessionHost); the model owns one for the application's life, on
// the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TovrandKit/Protocol/PeerMessage.h"
#include "TovrandKit/Protocol/SessionTypes.h"
#include "TovrandKit/Runtime/Published.h"
#include "TovrandKit/Stores/PairedPeer.h"
#include "TovrandRTC/Peer/PeerSession.h"

namespace ombrel {

class SessionHost {
 public:
  using Sender = std::function<void(const std::string& recipientId, const PeerMessage& message)>;

  virtual ~SessionHost() = default;

  virtual void setSend(Sender send) = 0;
  virtual void handle(const PeerMessage& message, const PairedPeer& from) = 0;
  // With a reason the device is told why; without one nothing is sent.
  virtual void endSession(std::optional<EndReason> reason) = 0;

  [[nodiscard]] virtual std::optional<PairedPeer> connectedPeer() const = 0;
  [[nodiscard]] virtual std::optional<PeerState> peerState() const = 0;
  // Called after every change of the connected peer or its state.
  [[nodiscard]] virtual Subscription observe(std::function<void()> changed) = 0;
};

}  // namespace ombrel
