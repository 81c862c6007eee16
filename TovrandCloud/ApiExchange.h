// One request of the cloud's HTTP API as the router and its routes see it, apart from the
// transport, and the answer they give; with the readers and writers they share. Pure functions
// (failed() also logs), used on the server's I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TovrandCloud/CloudStore.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {

struct ApiRequest {
  std::string method;
  std::string target;  // path and query, as received
  std::string authorization;
  std::string body;
  bool fromLoopback = false;
  std::string host;  // the Host header: the origin the browser believes it talks to
  std::string contentType;
};

struct ApiResponse {
  int status = 200;
  std::string body;  // JSON unless a Content-Type says otherwise, or empty
  // Test control may hold a response back before it is written.
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one request, at once or, for a sign-in whose issuer's keys are being fetched, later.
using ApiReply = std::function<void(ApiResponse)>;

namespace ApiExchange {

[[nodiscard]] ApiResponse json(int status, const Json& value);
// {"error": code}
[[nodiscard]] ApiResponse error(int status, std::string_view code);
[[nodiscard]] ApiResponse noContent();
// The store cannot be reached for now: the client may try again, as after a 1013 close.
[[nodiscard]] ApiResponse unavailable();
[[nodiscard]] ApiResponse html(int status, std::string body);
// Sends the browser on; the location may carry a token, so nothing on the way keeps it.
[[nodiscard]] ApiResponse seeOther(std::string location);
// What a request that threw gets, logged: 503 when the store is out of reach for now, else 500.
[[nodiscard]] ApiResponse failed(const ApiRequest& request, const std::exception& e);

struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};
// The decoded path and query of an origin-form target; nothing for any other form.
[[nodiscard]] std::optional<Target> splitTarget(const std::string& target);
// A query parameter that is a decimal integer and nothing else.
[[nodiscard]] std::optional<std::int64_t> integerParam(const Target& target,
                                                       const std::string& key);

// The token of "Bearer TOKEN".
[[nodiscard]] std::optional<std::string> bearer(const std::string& authorization);
// The device whose unexpired access token `authorization` carries.
[[nodiscard]] std::optional<TokenOwner> authorize(CloudStore& store,
                                                  const std::string& authorization,
                                                  std::int64_t nowMillis);

// A browser posts other origins' JSON only after asking (a preflight this service never
// answers); the simple types it sends without asking are refused.
[[nodiscard]] bool isJsonContentType(std::string_view contentType);
// Developer sign-in, its issuer and test control hand out accounts and control: only for a
// client on this machine that names this machine.
[[nodiscard]] bool fromThisMachine(const ApiRequest& request);
// One to `maxBytes` unreserved URL characters (letters, digits, "-", ".", "_", "~"): what may
// come back in a URL unescaped.
[[nodiscard]] bool unreservedText(std::string_view text, std::size_t maxBytes);

}  // namespace ApiExchange
}  // namespace ombrel::cloud
