// Which cloud service this host talks to: an absolute http or https base URL, from the
// "serverURL" setting when it holds a usable one, else the built-in origin. Shared by the API
// client, the signaling connection and the app model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

class UserSettings;

struct ServerConfig {
  static constexpr std::string_view kBuiltInOrigin = "https://api.ombrel.app";

  std::string baseURL;

  bool operator==(const ServerConfig&) const = default;

  [[nodiscard]] static ServerConfig builtIn() { return {std::string(kBuiltInOrigin)}; }
  [[nodiscard]] static ServerConfig fromSettings(const UserSettings& settings);
  // A user-supplied value: spaces and tabs trimmed, scheme exactly http or https, with a host.
  [[nodiscard]] static std::optional<ServerConfig> fromString(std::string_view text);

  // The base URL with its path replaced by `path` (the base's own path is dropped).
  [[nodiscard]] std::string url(std::string_view path) const;
  // The signaling socket: path /v1/ws, wss for https and ws otherwise, query deviceId only.
  [[nodiscard]] std::string webSocketURL(std::string_view deviceId) const;
};

// `text` percent-encoded for a URL path ("/" stays as it is).
[[nodiscard]] std::string percentEncodePath(std::string_view text);

}  // namespace ombrel
