// Who is paired, as the message sealer asks it: the entry for a sender id, or nothing.
#pragma once

#include <optional>
#include <string_view>

#include "TovrandKit/Stores/PairedPeer.h"

namespace ombrel {

class PeerLookup {
 public:
  virtual ~PeerLookup() = default;
  [[nodiscard]] virtual std::optional<PairedPeer> peer(std::string_view deviceId) const = 0;
};

}  // namespace ombrel
