// The account's resources behind a device's access token: its devices (listed with their
// presence, removed with their sockets), the ICE servers a device connects through, and the
// account itself. Devices and ICE servers are written in the kit's own coding, the one the host
// and the companion read. Owned by the router, on the server's I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "TovrandCloud/ApiExchange.h"
#include "TovrandCloud/CloudOptions.h"
#include "TovrandCloud/CloudStore.h"
#include "TovrandCloud/SignalingHub.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {

class DeviceRoutes {
 public:
  static constexpr std::size_t kMaxDeviceIdBytes = 128;
  static constexpr std::size_t kMaxNameBytes = 256;

  // `options` outlives this: the router's own.
  DeviceRoutes(const CloudOptions& options, CloudStore& store, SignalingHub& hub,
               std::function<std::int64_t()> nowMillis);

  // Nothing when `path` is none of these resources.
  [[nodiscard]] std::optional<ApiResponse> route(const ApiRequest& request,
                                                 const std::string& path);

  // The device that a sign-in body's "device" member introduces, as the account takes it: an id
  // fit for a URL, a name of reasonable length, a kind of the kit's and an uncompressed P-256 key.
  [[nodiscard]] static Decoded<NewDevice> readDevice(const Json& body);

 private:
  [[nodiscard]] ApiResponse devices(const TokenOwner& owner);
  [[nodiscard]] ApiResponse iceServers(const TokenOwner& owner);
  // The device's sockets end as revoked, on whichever node holds them.
  void closeRemoved(const std::string& accountId, const std::string& deviceId);

  const CloudOptions& options_;
  CloudStore& store_;
  SignalingHub& hub_;
  std::function<std::int64_t()> nowMillis_;
};

}  // namespace ombrel::cloud
