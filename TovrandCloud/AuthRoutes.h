// The cloud API's sign-in flows: identity tokens of the provider or a configured OpenID Connect
// issuer exchanged for the service's tokens, developer sign-in, the browser's start and callback
// pages of web sign-in, the developer issuer's own pages, and token refresh. Owned by the router,
// on the server's I/O thread; a sign-in may answer later, once an issuer's keys are fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TovrandCloud/ApiExchange.h"
#include "TovrandCloud/CloudOptions.h"
#include "TovrandCloud/CloudStore.h"
#include "TovrandCloud/DevIssuer.h"
#include "TovrandCloud/IdentityToken.h"
#include "TovrandCloud/Jwks.h"
#include "TovrandCloud/OidcIssuers.h"

namespace ombrel::cloud {

// What identity tokens are checked against: the provider's published keys and, with --dev, the
// service's own issuer, whose key is trusted too; and the configured OpenID Connect issuers.
struct SignInKeys {
  Jwks trusted;
  std::shared_ptr<const DevIssuer> devIssuer;
  std::shared_ptr<OidcIssuers> oidc;
};

class AuthRoutes {
 public:
  // The provider's form post carries a token of about a kilobyte and a state.
  static constexpr std::size_t kMaxCallbackBodyBytes = 16 * 1024;
  // A key id the set does not know makes the key set file be read again, this often at most.
  static constexpr std::int64_t kKeysReloadIntervalMillis = 60'000;

  // `options` outlives this: the router's own.
  AuthRoutes(const CloudOptions& options, CloudStore& store,
             std::function<std::int64_t()> nowMillis, SignInKeys keys);

  // False, with nothing answered, when `path` is none of the sign-in paths.
  [[nodiscard]] bool route(const ApiRequest& request, const std::string& path,
                           const ApiReply& reply);
  // The developer issuer's OpenID Connect face names this origin ("http://127.0.0.1:PORT"), known
  // once the port is bound.
  void setOrigin(std::string origin) { origin_ = std::move(origin); }

 private:
  // Everything but the provider sign-in, which may answer later.
  std::optional<ApiResponse> answer(const ApiRequest& request, const std::string& path);
  ApiResponse devSignIn(const ApiRequest& request);
  void signIn(const ApiRequest& request, const ApiReply& reply);
  ApiResponse appleSignIn(const std::string& token, const std::string& nonceDigest,
                          const NewDevice& device);
  // `refreshed`: the issuer's keys have been brought up to date for this sign-in already.
  void oidcSignIn(const std::string& issuer, const std::string& token,
                  const std::string& nonceDigest, const NewDevice& device, const ApiReply& reply,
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

  const CloudOptions& options_;
  CloudStore& store_;
  std::function<std::int64_t()> nowMillis_;
  Jwks trustedKeys_;
  std::shared_ptr<const DevIssuer> devIssuer_;
  std::shared_ptr<OidcIssuers> oidc_;
  std::string origin_;
  std::optional<std::int64_t> keysReloadedAt_;
};

}  // namespace ombrel::cloud
