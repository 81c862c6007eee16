// Seals outgoing peer messages (addressed, time-stamped, signed with this device's key) and opens
// incoming ones only when they come from a paired device whose key verifies them, name both ends
// correctly, are within 300 s of this device's clock and have not been accepted before. A value
// type: copies share the replay cache; seal and open may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Protocol/PeerMessage.h"
#include "TovrandKit/Sealing/SealError.h"
#include "TovrandKit/Sealing/SeenMessages.h"
#include "TovrandKit/Stores/PeerLookup.h"

namespace ombrel {

class MessageSealer {
 public:
  // Must be callable from any thread.
  using Clock = std::function<WallClock::time_point()>;

  static constexpr std::chrono::milliseconds kFreshness{300'000};

  MessageSealer(DeviceIdentity identity, Clock now);

  [[nodiscard]] const DeviceIdentity& identity() const { return identity_; }
  [[nodiscard]] SeenMessages& seen() const { return *seen_; }

  // The JSON of the SignedBody; fails only when signing fails.
  [[nodiscard]] std::expected<Bytes, KeyError> seal(const PeerMessage& message,
                                                    std::string_view recipientId) const;
  // `senderId` is the frame's "from" as stamped by the relay. A rejected message leaves no
  // trace in the replay cache.
  [[nodiscard]] std::expected<PeerMessage, SealError> open(std::span<const std::uint8_t> envelope,
                                                           std::string_view senderId,
                                                           const PeerLookup& peers) const;

 private:
  DeviceIdentity identity_;
  Clock now_;
  std::shared_ptr<SeenMessages> seen_;
};

}  // namespace ombrel
