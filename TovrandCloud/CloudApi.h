// The HTTP API of the reference cloud, apart from the transport: one request in, one response out.
// Also decides whether a signaling handshake is admitted, and serves the loopback-only /_test/
// requests when the server was started with --test-control. Lives on the server's I/O thread.
// A failing store fails the one request or handshake: nothing here throws to the transport. A
// store out of reach for now (StoreUnavailable) answers 503, any other failure 500.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TovrandCloud/ApiExchange.h"
#include "TovrandCloud/CloudOptions.h"
#include "TovrandCloud/CloudStore.h"
#include "TovrandCloud/DevIssuer.h"
#include "TovrandCloud/DeviceRoutes.h"
#include "TovrandCloud/IdentityToken.h"
#include "TovrandCloud/Jwks.h"
#include "TovrandCloud/OidcIssuers.h"
#include "TovrandCloud/SignalingHub.h"
#include "TovrandCloud/TestControl.h"
#include "TovrandCloud/WebAppFiles.h"

namespace ombrel::cloud {

// What identity tokens are checked against: the provider's published keys and, with --dev, the
// service's own issuer, whose key is trusted too; and the configured OpenID Connect issuers.
struct SignInKeys {
  Jwks trusted;
  std::shared_ptr<const DevIssuer> devIssuer;
  std::shared_ptr<OidcIssuers> oidc;
};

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
  // The provider's form post carries a token of about a kilobyte and a state.
  static constexpr std::size_t kMaxCallbackBodyBytes = 16 * 1024;
  // A key id the set does not know makes the key set file be read again, this often at most.
  static constexpr std::int64_t kKeysReloadIntervalMillis = 60'000;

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
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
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
  ApiResponse route(const ApiRequest& request, const std::string& path);
  ApiResponse devSignIn(const ApiRequest& request);
  void signIn(const ApiRequest& request, const Reply& reply);
  ApiResponse appleSignIn(const std::string& token, const std::string& nonceDigest,
                          const NewDevice& device);
  // `refreshed`: the issuer's keys have been brought up to date for this sign-in already.
  void oidcSignIn(const std::string& issuer, const std::string& token,
                  const std::string& nonceDigest, const NewDevice& device, const Reply& reply,
                  bool refreshed);
  ApiResponse issueForToken(const std::string& accountKey, const std::string& token,
                            const IdentityToken::Claims& claims, const NewDevice& device);
  ApiResponse appleCallback(const ApiRequest& request, bool toWebApp);
  ApiResponse webSignIn(const ApiRequest& request);
  // `issuer` empty: the first configured one.
  ApiResponse oidcWebSignIn(const ApiRequest& request, const std::string& issuer);
  ApiResponse devIssuer(const ApiRequest& request, const std::string& path);
  // `identityToken` (with its end of acceptance) is spent in the same transaction.
  ApiResponse registerAndIssue(const std::string& accountKey, const NewDevice& device,
                               const std::string* identityToken = nullptr,
                               std::int64_t tokenAcceptedUntilMillis = 0);
  std::expected<IdentityToken::Claims, IdentityToken::Rejection> verifyIdentityToken(
      const std::string& token, const std::string& nonceDigest);
  bool reloadKeys();
  ApiResponse refresh(const ApiRequest& request);

  CloudOptions options_;
  CloudStore& store_;
  SignalingHub& hub_;
  std::function<std::int64_t()> nowMillis_;
  Jwks trustedKeys_;
  std::shared_ptr<const DevIssuer> devIssuer_;
  std::shared_ptr<OidcIssuers> oidc_;
  std::string origin_;
  std::optional<std::int64_t> keysReloadedAt_;
  WebAppFiles webApp_;
  DeviceRoutes devices_;
  // Only with --test-control: production requests never reach fault state.
  std::optional<TestControl> testControl_;
};

}  // namespace ombrel::cloud
