#include "TovrandRTC/Peer/RTCConfig.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ombrel::RTCConfig {

PeerConfiguration configuration(const std::vector<IceServer>& iceServers) {
  PeerConfiguration config;
  config.iceServers = iceServers;
  return config;
}

std::int64_t maxBitrate(std::int64_t frameRate) {
  if (frameRate < 20) return 4'000'000;
  if (frameRate < 45) return 8'000'000;
  return 12'000'000;
}

std::int64_t minBitrate(std::int64_t frameRate) {
  return maxBitrate(frameRate) / 8;
}

std::int64_t rateBufferMillis(std::int64_t frameRate) {
  const auto fps = std::clamp<std::int64_t>(frameRate, 1, 1000);
  return (1500 + fps - 1) / fps;
}

namespace {

// Percent-encodes everything but RFC 3986 unreserved characters: TURN REST user names carry
// ':' and secrets may carry '@' or '/'.
std::string escapeUserInfo(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

bool validHostPort(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isspace(c) || c == '@' || c == '/' || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

WebrtcbinServers webrtcbinServers(const PeerConfiguration& configuration) {
  WebrtcbinServers out;
  for (const auto& server : configuration.iceServers) {
    for (const auto& url : server.urls) {
      std::string_view u = url;
      auto colon = u.find(':');
      if (colon == std::string_view::npos) continue;
      auto scheme = u.substr(0, colon);
      auto rest = u.substr(colon + 1);
      if (rest.starts_with("//")) rest.remove_prefix(2);
      auto query = rest.find('?');
      auto hostPort = rest.substr(0, query);
      auto params = query == std::string_view::npos ? std::string_view{} : rest.substr(query);
      if (!validHostPort(hostPort)) continue;
      if (scheme == "stun" || scheme == "stuns") {
        if (!out.stunServer) out.stunServer = "stun://" + std::string(hostPort);
      } else if (scheme == "turn" || scheme == "turns") {
        if (!server.username || !server.credential) continue;
        out.turnServers.push_back(std::string(scheme) + "://" + escapeUserInfo(*server.username) +
                                  ":" + escapeUserInfo(*server.credential) + "@" +
                                  std::string(hostPort) + std::string(params));
      }
    }
  }
  return out;
}

}  // namespace ombrel::RTCConfig
