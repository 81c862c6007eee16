/*
 * Converts an ICE server entry between its struct and JSON. Decoding accepts the looser input
 * forms and gives up at the first member that fails; encoding writes one form, so a decoded
 * single-string "urls" comes back as an array.
 */
#include "TovrandKit/Cloud/IceServer.h"

namespace ombrel {

Json IceServer::toJson() const {
  Json out{{"urls", urls}};
  // An unset value leaves its key out instead of writing null.
  if (username) out["username"] = *username;
  if (credential) out["credential"] = *credential;
  return out;
}

Decoded<IceServer> IceServer::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonCoding::error("", "not an object"));
  OMBREL_TRY(urlsValue, JsonCoding::member(json, "urls"));
  IceServer server;
  // An empty array passes and gives a server without URLs, while one item that is not a string
  // fails the whole decode.
  if (urlsValue->is_array()) {
    for (const auto& item : *urlsValue) {
      OMBREL_TRY(url, JsonCoding::asString(item, "urls"));
      server.urls.push_back(std::move(url));
    }
  } else {
    OMBREL_TRY(url, JsonCoding::asString(*urlsValue, "urls"));
    server.urls.push_back(std::move(url));
  }
  OMBREL_TRY(username, JsonCoding::optionalString(json, "username"));
  OMBREL_TRY(credential, JsonCoding::optionalString(json, "credential"));
  server.username = std::move(username);
  server.credential = std::move(credential);
  return server;
}

std::vector<IceServer> IceServer::fallback() {
  return {IceServer{{"stun:stun.ombrel.app:3478"}, std::nullopt, std::nullopt}};
}

}  // namespace ombrel
