/*
 * Turns control requests into faults that wait in maps and lists until ordinary traffic spends
 * them. handle() checks a request and either stores a hold, a canned answer or a refusal, or acts
 * at once on the store or a live connection. The take functions each find a matching entry, lower
 * its count and erase it at zero, so a fault lasts for a set number of uses. Counting requests is
 * separate and bounded, and its totals come back through the stats request.
 */
#include "TovrandCloud/TestControl.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {
namespace {

using ApiExchange::error;
using ApiExchange::integerParam;
using ApiExchange::json;
using ApiExchange::noContent;
using ApiExchange::splitTarget;

// The requests test control counts; a trailing slash takes any device id after it.
struct CountedRoute {
  std::string_view method;
  std::string_view path;
};
constexpr CountedRoute kCountedRoutes[] = {
    {"POST", "/v1/auth/dev"},
    {"POST", "/v1/auth/apple"},
    {"POST", "/v1/auth/apple/callback"},
    {"GET", "/v1/auth/apple/web"},
    {"POST", "/v1/auth/apple/web/callback"},
    {"POST", "/v1/auth/refresh"},
    {"GET", "/v1/devices"},
    {"DELETE", "/v1/devices/"},
    {"GET", "/v1/ice"},
    {"DELETE", "/v1/account"},
    {"GET", "/dev/authorize"},
    {"POST", "/dev/authorize"},
    {"POST", "/dev/token"},
    {"GET", "/dev/oidc/.well-known/openid-configuration"},
    {"GET", "/dev/oidc/jwks"},
    {"GET", "/v1/auth/oidc/web"},
    {"GET", "/v1/auth/web"},
};

// The path must come without its query, since it is compared whole. A route ending in a slash
// needs at least one character after it: "DELETE /v1/devices/x" counts, "DELETE /v1/devices/" does
// not.
bool isCountedRoute(const std::string& method, const std::string& path) {
  return std::any_of(std::begin(kCountedRoutes), std::end(kCountedRoutes), [&](const auto& r) {
    if (method != r.method) return false;
    return r.path.ends_with('/') ? path.size() > r.path.size() && path.starts_with(r.path)
                                 : path == r.path;
  });
}

}  // namespace

ApiResponse TestControl::handle(const ApiRequest& request, const std::string& path) {
  auto t = splitTarget(request.target);
  auto deviceId = t->query.contains("deviceId") ? t->query.at("deviceId") : std::string();
  if (path == "/_test/stats") {
    Json counts = Json::object();
    for (auto& [key, n] : requestCounts_) counts[key] = n;
    return json(200, Json{{"requests", counts},
                          {"handshakes", handshakes_},
                          {"sockets", hub_.connectionCount()}});
  }
  // Stats above answers any method; everything below changes state and takes POST alone.
  if (request.method != "POST") return error(405, "method_not_allowed");
  if (path == "/_test/hold") {
    auto ms = integerParam(*t, "ms");
    if (!ms || *ms < 0) return error(400, "bad_request");
    auto count = integerParam(*t, "count").value_or(1);
    // Holds queue up in the order posted, and an empty path matches every request. A count of 0
    // still holds one, because takeHold() lowers it only after the match.
    holds_.push_back(Hold{t->query.contains("path") ? t->query.at("path") : std::string(),
                          std::chrono::milliseconds(*ms), static_cast<int>(count)});
    return noContent();
  }
  if (path == "/_test/answer") {
    // The next requests for `path` get this status and the posted body instead of the real answer.
    auto status = integerParam(*t, "status");
    if (!status || *status < 100 || *status > 599 || !t->query.contains("path")) {
      return error(400, "bad_request");
    }
    canned_.push_back(Canned{t->query.at("path"), static_cast<int>(*status), request.body,
                             static_cast<int>(integerParam(*t, "count").value_or(1))});
    return noContent();
  }
  // Holds and canned answers go by path; from here on each request is about one device.
  if (deviceId.empty()) return error(400, "bad_request");
  if (path == "/_test/refuse") {
    auto status = integerParam(*t, "status");
    if (!status || *status < 200 || *status > 599) return error(400, "bad_request");
    // Replaces an earlier refusal for the device, so counts do not add up. The device need not be
    // connected, as the refusal waits for its next handshake.
    refusals_[deviceId] =
        Refusal{static_cast<int>(*status), static_cast<int>(integerParam(*t, "count").value_or(1))};
    return noContent();
  }
  if (path == "/_test/expire") {
    store_.expireAccessTokens(deviceId);
    return noContent();
  }
  // The rest acts on a live connection, so a device without one gets 404 before its path or code
  // is looked at.
  auto* connection = hub_.connection(deviceId);
  if (!connection) return error(404, "not_found");
  if (path == "/_test/close") {
    auto code = integerParam(*t, "code");
    if (!code || *code < 1000 || *code > 4999) return error(400, "bad_request");
    connection->close(static_cast<std::uint16_t>(*code));
  } else if (path == "/_test/drop") {
    connection->drop();
  } else if (path == "/_test/freeze") {
    connection->freeze();
  } else if (path == "/_test/send") {
    connection->sendText(request.body);
  } else {
    return error(404, "not_found");
  }
  return noContent();
}

void TestControl::countRequest(const std::string& method, const std::string& path) {
  // Anything but the known routes would let any client grow the map.
  if (!isCountedRoute(method, path)) return;
  auto key = method + " " + path;
  // A full map still lets known keys grow: at 1024 keys a new device id is dropped, while "GET
  // /v1/devices" goes on counting if it was there.
  if (requestCounts_.size() >= kMaxCountedRequests && !requestCounts_.contains(key)) return;
  ++requestCounts_[key];
}

std::chrono::milliseconds TestControl::takeHold(const std::string& path) {
  for (auto it = holds_.begin(); it != holds_.end(); ++it) {
    if (!it->path.empty() && it->path != path) continue;
    // Copied out first, since erasing the entry invalidates the iterator. Returning right away
    // also means one call spends one hold, even when several match.
    auto delay = it->delay;
    if (--it->remaining <= 0) holds_.erase(it);
    return delay;
  }
  return {};
}

std::optional<ApiResponse> TestControl::takeCanned(const std::string& path) {
  auto canned =
      std::find_if(canned_.begin(), canned_.end(), [&](const Canned& c) { return c.path == path; });
  if (canned == canned_.end()) return std::nullopt;
  ApiResponse response;
  response.status = canned->status;
  response.body = canned->body;
  if (--canned->remaining <= 0) canned_.erase(canned);
  return response;
}

std::optional<int> TestControl::takeRefusal(const std::string& deviceId) {
  auto it = refusals_.find(deviceId);
  if (it == refusals_.end()) return std::nullopt;
  int status = it->second.status;
  if (--it->second.remaining <= 0) refusals_.erase(it);
  return status;
}

}  // namespace ombrel::cloud
