// Which ICE servers a loopback-only session may use: those on a loopback address. Anything else
// (the fallback STUN server among them) would send packets or a name lookup off the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovrandKit/Cloud/IceServer.h"

namespace ombrel::LoopbackIceServers {

// The host of a "stun:", "stuns:", "turn:" or "turns:" URL, without brackets; nothing when the
// URL has no host.
[[nodiscard]] std::optional<std::string> host(std::string_view url);

// Each server with only its URLs whose host is a loopback address; servers left without a URL
// are dropped.
[[nodiscard]] std::vector<IceServer> filter(const std::vector<IceServer>& servers);

}  // namespace ombrel::LoopbackIceServers
