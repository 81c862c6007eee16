/*
 * Chooses the base URL and builds request addresses from it. fromSettings takes the stored value
 * only when fromString accepts it, so a bad setting falls back to the built-in origin without an
 * error. The URL builders parse baseURL again, as a public field may hold any text, and return it
 * unchanged when it does not parse.
 */
#include "TovrandKit/Cloud/ServerConfig.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "TovrandKit/Settings/UserSettings.h"

namespace ombrel {

std::optional<ServerConfig> ServerConfig::fromString(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // find_last_not_of gives an inclusive index, hence the + 1: in " ab " first is 1 and last is 2,
  // so 2 characters stay.
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  return ServerConfig{std::string(text)};
}

ServerConfig ServerConfig::fromSettings(const UserSettings& settings) {
  if (auto value = settings.serverURL()) {
    if (auto config = fromString(*value)) return *config;
  }
  return builtIn();
}

std::string ServerConfig::url(std::string_view path) const {
  auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed) return baseURL;
  boost::urls::url u(*parsed);
  u.remove_fragment();
  // Takes text that is already percent-encoded; the base's query, if it has one, stays.
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

std::string ServerConfig::webSocketURL(std::string_view deviceId) const {
  auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed) return baseURL;
  boost::urls::url u(*parsed);
  u.remove_fragment();
  u.set_path("/v1/ws");
  u.set_scheme(parsed->scheme() == "https" ? "wss" : "ws");
  u.remove_query();
  u.params().append({"deviceId", deviceId});
  return std::string(u.buffer());
}

std::string percentEncodePath(std::string_view text) {
  // What a path segment allows, and "/" so that the text may span segments.
  static constexpr auto kPathChars = boost::urls::pchars + '/';
  // "%" is not in the set, so encoded text is encoded again: "%41" becomes "%2541".
  return boost::urls::encode(text, kPathChars);
}

}  // namespace ombrel
