/*
 * Answers the requests for an account's devices, its ICE servers and the account itself, all of
 * which need a valid access token. route() first decides whether the path belongs here, then
 * authorizes, then checks the method, and passes the token's owner on, so the account and device
 * used come from the token. Removals change the store first and then close sockets through the
 * hub. readDevice() stands apart: it uses no state and checks the device described in a sign-in
 * body.
 */
#include "TovrandCloud/DeviceRoutes.h"

#include <string_view>
#include <utility>
#include <vector>

#include "TovrandCloud/TurnCredentials.h"
#include "TovrandKit/Cloud/IceServer.h"
#include "TovrandKit/Protocol/AccountDevice.h"
#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/Clock.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

using ApiExchange::authorize;
using ApiExchange::error;
using ApiExchange::json;
using ApiExchange::noContent;

const Logger& log() {
  static const Logger logger{"api", "com.ombrel.cloud"};
  return logger;
}

// The slash at the end keeps a path such as "/v1/devicesX" from matching.
constexpr std::string_view kDevicePrefix = "/v1/devices/";

}  // namespace

DeviceRoutes::DeviceRoutes(const CloudOptions& options, CloudStore& store, SignalingHub& hub,
                           std::function<std::int64_t()> nowMillis)
    : options_(options), store_(store), hub_(hub), nowMillis_(std::move(nowMillis)) {}

Decoded<NewDevice> DeviceRoutes::readDevice(const Json& body) {
  OMBREL_TRY(object, JsonCoding::objectMember(body, "device"));
  OMBREL_TRY(device, DeviceInfo::fromJson(*object));
  if (!ApiExchange::unreservedText(device.id, kMaxDeviceIdBytes)) {
    return std::unexpected(JsonCoding::error("id", "not a device id"));
  }
  if (device.name.size() > kMaxNameBytes) {
    return std::unexpected(JsonCoding::error("name", "too long"));
  }
  // An uncompressed P-256 point is the byte 0x04 followed by two coordinates of 32 bytes, 65 in
  // all. The decoded bytes serve only this check; the base64 text is what goes into the result.
  auto key = Base64::decode(device.publicKey);
  if (!key || key->size() != 65 || (*key)[0] != 0x04) {
    return std::unexpected(JsonCoding::error("publicKey", "not an uncompressed P-256 key"));
  }
  return NewDevice{std::move(device.id), std::move(device.name), std::string(toString(device.kind)),
                   std::move(device.publicKey)};
}

std::optional<ApiResponse> DeviceRoutes::route(const ApiRequest& request, const std::string& path) {
  bool known = path == "/v1/devices" || path.starts_with(kDevicePrefix) || path == "/v1/ice" ||
               path == "/v1/account";
  // Comes before authorization, so a path that is not handled here is left to the caller instead
  // of being answered with 401.
  if (!known) return std::nullopt;
  // A request with a bad token gets 401 even when its method is wrong as well.
  auto owner = authorize(store_, request.authorization, nowMillis_());
  if (!owner) return error(401, "unauthorized");

  const auto& method = request.method;
  if (path == "/v1/devices") {
    if (method != "GET") return error(405, "method_not_allowed");
    return devices(*owner);
  }
  if (path.starts_with(kDevicePrefix)) {
    if (method != "DELETE") return error(405, "method_not_allowed");
    auto id = path.substr(kDevicePrefix.size());
    // Removal is tied to the owner's account, and a device not found there gives 404 with no
    // socket touched. Because the store changes first, a device whose socket closes is already
    // gone if it connects again.
    if (!store_.removeDevice(owner->accountId, id)) return error(404, "not_found");
    closeRemoved(owner->accountId, id);
    return noContent();
  }
  if (path == "/v1/ice") {
    if (method != "GET") return error(405, "method_not_allowed");
    return iceServers(*owner);
  }
  // "/v1/account"
  if (method != "DELETE") return error(405, "method_not_allowed");
  // The store returns the ids of the devices it deleted, since they can no longer be looked up
  // once the account is gone.
  for (auto& id : store_.deleteAccount(owner->accountId)) closeRemoved(owner->accountId, id);
  return noContent();
}

ApiResponse DeviceRoutes::devices(const TokenOwner& owner) {
  Json list = Json::array();
  for (auto& d : store_.devices(owner.accountId)) {
    auto kind = deviceKindFromString(d.kind);
    // Only readDevice() writes kinds; one it does not know would fail the whole list for the
    // readers, so it is left out.
    if (!kind) {
      log().error("device " + d.id + " not listed: unknown kind in the store");
      continue;
    }
    AccountDevice device{d.id,         d.name,
                         *kind,        fromUnixMillis(static_cast<double>(d.createdAt)),
                         std::nullopt, hub_.isOnline(d.id)};
    // A device never seen keeps an empty optional, and its JSON then has no "lastSeenAt" member.
    if (d.lastSeenAt) device.lastSeenAt = fromUnixMillis(static_cast<double>(*d.lastSeenAt));
    list.push_back(device.toJson());
  }
  return json(200, Json{{"devices", std::move(list)}});
}

ApiResponse DeviceRoutes::iceServers(const TokenOwner& owner) {
  std::vector<IceServer> servers;
  // Each STUN address becomes a server of its own without credentials, while all TURN addresses
  // share one entry and one pair of credentials.
  for (const auto& url : options_.stunURLs) servers.push_back({{url}, std::nullopt, std::nullopt});
  if (!options_.turnURLs.empty()) {
    // The clock gives milliseconds and the expiry is in seconds: at 1700000000000 with a lifetime
    // of 600 it is 1700000600.
    auto expiry = nowMillis_() / 1000 + options_.turnTtlSeconds;
    auto c = TurnCredentials::make(options_.turnSecret, owner.deviceId, expiry);
    servers.push_back({options_.turnURLs, std::move(c.username), std::move(c.credential)});
  }
  Json list = Json::array();
  for (const auto& server : servers) list.push_back(server.toJson());
  return json(200, Json{{"iceServers", std::move(list)}});
}

void DeviceRoutes::closeRemoved(const std::string& accountId, const std::string& deviceId) {
  hub_.closeDevice(accountId, deviceId, SignalingHub::kRevokedCode);
}

}  // namespace ombrel::cloud
