/*
 * Selects ICE servers by the text of their URLs alone: filter has host cut the name out of each
 * URL, without looking it up, and keeps the URLs whose name passes the loopback check.
 */
#include "Tovrand/Host/LoopbackIceServers.h"

#include "TovrandRTC/Peer/IceCandidateLine.h"

namespace ombrel::LoopbackIceServers {

std::optional<std::string> host(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (auto at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view name;
  // An IPv6 address has colons of its own: "stun:[::1]:3478" gives "::1".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = rest.substr(1, close - 1);
  } else {
    // Without a delimiter, npos makes substr take the whole remainder.
    name = rest.substr(0, rest.find_first_of(":?/"));
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::vector<IceServer> filter(const std::vector<IceServer>& servers) {
  std::vector<IceServer> kept;
  for (const auto& server : servers) {
    IceServer copy = server;
    // Only the URLs are rebuilt, in their order; the server's other fields stay as copied.
    copy.urls.clear();
    for (const auto& url : server.urls) {
      auto name = host(url);
      if (name && IceCandidateLine::isLoopbackAddress(*name)) copy.urls.push_back(url);
    }
    if (!copy.urls.empty()) kept.push_back(std::move(copy));
  }
  return kept;
}

}  // namespace ombrel::LoopbackIceServers
