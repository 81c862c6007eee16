// The peer connection's configuration, built from the ICE servers the cloud hands out, and the
// bitrate rule of the outgoing video. Pure functions; the peer session applies the result to
// webrtcbin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TovrandKit/Cloud/IceServer.h"

namespace ombrel {

enum class BundlePolicy { maxBundle };
enum class RtcpMuxPolicy { require };

struct PeerConfiguration {
  std::vector<IceServer> iceServers;
  BundlePolicy bundlePolicy = BundlePolicy::maxBundle;
  RtcpMuxPolicy rtcpMuxPolicy = RtcpMuxPolicy::require;
  // Asked for, but libnice gathers once per session: new network paths after the first
  // gathering produce no new candidates.
  bool continualGathering = true;
  bool operator==(const PeerConfiguration&) const = default;
};

// What webrtcbin takes: one STUN server and any number of TURN servers, as its own URIs
// ("stun://host:port", "turn://user:pass@host:port?transport=udp"). The TURN URIs hold
// credentials: never log them.
struct WebrtcbinServers {
  std::optional<std::string> stunServer;
  std::vector<std::string> turnServers;
  bool operator==(const WebrtcbinServers&) const = default;
};

namespace RTCConfig {

[[nodiscard]] PeerConfiguration configuration(const std::vector<IceServer>& iceServers);

// Bits per second: 4 Mbit/s below 20 fps, 8 Mbit/s below 45 fps, 12 Mbit/s above.
[[nodiscard]] std::int64_t maxBitrate(std::int64_t frameRate);

// The lowest bitrate the path adaptation may go down to: an eighth of the ceiling. Below it a
// full-screen change takes so long to sharpen that the screen is unreadable.
[[nodiscard]] std::int64_t minBitrate(std::int64_t frameRate);

// The encoder's rate buffer in milliseconds: one and a half frame intervals, so that no single
// frame takes much longer than a frame interval to cross the path at the bitrate ceiling.
[[nodiscard]] std::int64_t rateBufferMillis(std::int64_t frameRate);

// The first STUN URL becomes webrtcbin's STUN server (it takes only one); every TURN URL
// with credentials becomes a TURN server. URLs that do not parse are left out.
[[nodiscard]] WebrtcbinServers webrtcbinServers(const PeerConfiguration& configuration);

}  // namespace RTCConfig
}  // namespace ombrel
