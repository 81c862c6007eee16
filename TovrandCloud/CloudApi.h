// The router of the reference cloud's HTTP API, apart from the transport: one request in, one
// response out, handed to the sign-in flows (AuthRoutes), the account's resources (DeviceRoutes),
// the web companion's files or, with --test-control only, TestControl. Also decides whether a
// signaling handshake is admitted. Lives on the server's I/O thread. A failing store fails the one
// request or handshake: nothing here throws to the transport. A store out of reach for now
// (StoreUnavailable) answers 503, any other failure 500.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TovrandCloud/ApiExchange.h"
#include "TovrandCloud/AuthRoutes.h"
#include "TovrandCloud/CloudOptions.h"
#include "TovrandCloud/CloudStore.h"
#include "TovrandCloud/DeviceRoutes.h"
#include "TovrandCloud/SignalingHub.h"
#include "TovrandCloud/TestControl.h"
#include "TovrandCloud/WebAppFiles.h"

namespace ombrel::cloud {

struct SocketAdmission {
  int status = 101;  // anything else refuses the handshake with that status
  std::string error;
  TokenOwner owner;
  // Test control may hold an admitted handshake back before it completes.
  std::chrono::milliseconds delay{0};
};

class CloudApi {
 public:
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  static constexpr std::size_t kMaxTestBodyBytes = 4 * 1024 * 1024;

  CloudApi(CloudOptions options, CloudStore& store, SignalingHub& hub,
           std::function<std::int64_t()> nowMillis, SignInKeys keys = {});
  // The routes hold on to this one's options.
  CloudApi(const CloudApi&) = delete;
  CloudApi& operator=(const CloudApi&) = delete;

  using Reply = ApiReply;
  // Answers through `reply`, at once except for a sign-in whose issuer's keys are being fetched.
  void handle(const ApiRequest& request, Reply reply);
  // For a caller that cannot wait: such a sign-in is then 503 "issuer_unavailable".
  [[nodiscard]] ApiResponse handle(const ApiRequest& request);
  // The developer issuer's OpenID Connect face names this origin ("http://127.0.0.1:PORT"), known
  // once the port is bound.
  void setOrigin(std::string origin) { auth_.setOrigin(std::move(origin)); }
  [[nodiscard]] static bool isSocketPath(const std::string& target);
  // A browser cannot set Authorization on a WebSocket, so the web companion offers the
  // subprotocols "ombrel" and "ombrel.bearer." + token instead; the server then answers
  // kSocketProtocol. The token, or nothing when the offer is not of that form.
  static constexpr std::string_view kSocketProtocol = "ombrel";
  [[nodiscard]] static std::optional<std::string> socketProtocolBearer(std::string_view offered);
  [[nodiscard]] SocketAdmission admitSocket(const std::string& target,
                                            const std::string& authorization);
  // Asked again once the handshake has completed, since the device may have been removed while
  // it ran. Empty: attach the socket; otherwise the close code that ends it.
  [[nodiscard]] std::optional<std::uint16_t> recheckSocket(const TokenOwner& owner);
  // The largest body worth reading for this target.
  [[nodiscard]] std::size_t bodyLimit(const std::string& target) const;

 private:
  void dispatch(const ApiRequest& request, const std::string& path, const Reply& reply);
  void route(const ApiRequest& request, const std::string& path, const Reply& reply);

  CloudOptions options_;
  CloudStore& store_;
  SignalingHub& hub_;
  std::function<std::int64_t()> nowMillis_;
  WebAppFiles webApp_;
  AuthRoutes auth_;
  DeviceRoutes devices_;
  // Only with --test-control: production requests never reach fault state.
  std::optional<TestControl> testControl_;
};

}  // namespace ombrel::cloud
