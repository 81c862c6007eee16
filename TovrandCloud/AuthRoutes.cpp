#include "TovrandCloud/AuthRoutes.h"

#include <map>
#include <string_view>
#include <utility>

#include "TovrandCloud/DevSignInPage.h"
#include "TovrandCloud/DeviceRoutes.h"
#include "TovrandCloud/FormBody.h"
#include "TovrandCloud/WebAppFiles.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel::cloud {
namespace {

using ApiExchange::error;
using ApiExchange::failed;
using ApiExchange::fromThisMachine;
using ApiExchange::html;
using ApiExchange::isJsonContentType;
using ApiExchange::json;
using ApiExchange::seeOther;
using ApiExchange::splitTarget;

const Logger& log() {
  static const Logger logger{"api", "com.ombrel.cloud"};
  return logger;
}

// Where the provider's form post sends the browser on: the application's own scheme, or, for the
// web companion, its page on this origin with the token in the fragment, which the browser
// keeps to itself (never sent in a request, so never in a log).
constexpr std::string_view kCallbackURL = "ombrel-mac://auth?";
constexpr std::string_view kWebAppCallbackURL = "/app/#";
constexpr std::string_view kWebCallbackPath = "/v1/auth/apple/web/callback";
constexpr std::string_view kAppleAuthorizeURL = "https://appleid.apple.com/auth/authorize";
// The developer issuer's OpenID Connect face: the issuer is this origin and this path.
constexpr std::string_view kDevOidcPath = "/dev/oidc";
constexpr std::size_t kMaxStateBytes = 256;
// Account keys of provider sign-in; developer addresses may not begin with it.
constexpr std::string_view kAppleAccountPrefix = "apple:";
constexpr std::string_view kOidcAccountPrefix = "oidc:";

// The page's state comes back in a URL; it is a random token, so nothing but unreserved text.
bool validState(const std::string& state) {
  return ApiExchange::unreservedText(state, kMaxStateBytes);
}

// Tokens are for the one client that asked: no cache on the way may keep a copy.
ApiResponse tokenResponse(const IssuedTokens& t) {
  auto r = json(200, Json{{"accountId", t.accountId},
                          {"deviceId", t.deviceId},
                          {"accessToken", t.accessToken},
                          {"refreshToken", t.refreshToken},
                          {"expiresIn", t.expiresIn}});
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

// What the sign-in's authorization request carries and the token echoes: a digest, unreserved
// characters only.
bool validNonceDigest(const std::string& digest) {
  return validState(digest);
}

}  // namespace

AuthRoutes::AuthRoutes(const CloudOptions& options, CloudStore& store,
                       std::function<std::int64_t()> nowMillis, SignInKeys keys)
    : options_(options),
      store_(store),
      nowMillis_(std::move(nowMillis)),
      trustedKeys_(std::move(keys.trusted)),
      devIssuer_(options_.dev ? std::move(keys.devIssuer) : nullptr),
      oidc_(std::move(keys.oidc)) {
  if (devIssuer_) trustedKeys_.add(devIssuer_->publicKeys());
}

bool AuthRoutes::route(const ApiRequest& request, const std::string& path, const ApiReply& reply) {
  if (path == "/v1/auth/apple") {
    if (request.method != "POST") {
      reply(error(405, "method_not_allowed"));
    } else {
      signIn(request, reply);
    }
    return true;
  }
  auto response = answer(request, path);
  if (!response) return false;
  reply(std::move(*response));
  return true;
}

std::optional<ApiResponse> AuthRoutes::answer(const ApiRequest& request, const std::string& path) {
  const auto& method = request.method;
  if (path == "/v1/auth/apple/web") {
    if (method != "GET") return error(405, "method_not_allowed");
    return webSignIn(request);
  }
  if (path == "/v1/auth/oidc/web" || path == "/v1/auth/web") {
    if (method != "GET") return error(405, "method_not_allowed");
    // The web companion starts here: through an issuer when the service has one, since that is
    // why it was configured; else as before.
    if (path == "/v1/auth/web" && (!oidc_ || oidc_->empty())) return webSignIn(request);
    auto t = splitTarget(request.target);
    auto issuer = path == "/v1/auth/oidc/web" && t->query.contains("issuer") ? t->query.at("issuer")
                                                                             : std::string();
    return oidcWebSignIn(request, issuer);
  }
  if (path == kWebCallbackPath) {
    if (method != "POST") return error(405, "method_not_allowed");
    return appleCallback(request, true);
  }
  if (path == "/v1/auth/dev") {
    // Anyone who reaches it joins the account of any address they name: this machine only.
    if (!options_.dev || !fromThisMachine(request)) return error(404, "not_found");
    if (method != "POST") return error(405, "method_not_allowed");
    if (!isJsonContentType(request.contentType)) return error(415, "unsupported_media_type");
    return devSignIn(request);
  }
  if (path == "/v1/auth/apple/callback") {
    if (method != "POST") return error(405, "method_not_allowed");
    return appleCallback(request, false);
  }
  if (path == "/dev/authorize" || path == "/dev/token" || path.starts_with(kDevOidcPath)) {
    // Hands out tokens for any address: like developer sign-in, for this machine only.
    if (!devIssuer_ || !fromThisMachine(request)) return error(404, "not_found");
    return devIssuer(request, path);
  }
  if (path == "/v1/auth/refresh") {
    if (method != "POST") return error(405, "method_not_allowed");
    return refresh(request);
  }
  return std::nullopt;
}

ApiResponse AuthRoutes::devSignIn(const ApiRequest& request) {
  auto body = JsonCoding::parse(request.body);
  if (!body || !body->is_object()) return error(400, "bad_request");
  auto email = JsonCoding::string(*body, "email");
  if (!email || !DevSignInPage::usableEmail(*email) || email->starts_with(kAppleAccountPrefix) ||
      email->starts_with(kOidcAccountPrefix)) {
    return error(400, "bad_request");
  }
  auto device = DeviceRoutes::readDevice(*body);
  if (!device) return error(400, "bad_request");
  return registerAndIssue(*email, *device);
}

// One endpoint for every provider, so that clients need not know which one signed them in: the
// token's own (unverified) "iss" picks the rules it is then checked by.
void AuthRoutes::signIn(const ApiRequest& request, const ApiReply& reply) {
  auto body = JsonCoding::parse(request.body);
  if (!body || !body->is_object()) return reply(error(400, "bad_request"));
  auto token = JsonCoding::string(*body, "identityToken");
  auto nonce = JsonCoding::string(*body, "nonce");
  if (!token || !nonce) return reply(error(400, "bad_request"));
  auto device = DeviceRoutes::readDevice(*body);
  if (!device) return reply(error(400, "bad_request"));
  auto digest = SignInNonce::digest(*nonce);
  auto issuer = IdentityToken::unverifiedIssuer(*token);
  if (oidc_ && issuer && oidc_->find(*issuer)) {
    return oidcSignIn(*issuer, *token, digest, *device, reply, false);
  }
  reply(appleSignIn(*token, digest, *device));
}

ApiResponse AuthRoutes::appleSignIn(const std::string& token, const std::string& nonceDigest,
                                    const NewDevice& device) {
  auto claims = verifyIdentityToken(token, nonceDigest);
  if (!claims) {
    log().info("identity token refused: " + std::string(IdentityToken::describe(claims.error())) +
               (trustedKeys_.size() == 0 ? " (no keys are trusted: see --apple-jwks)" : ""));
    return error(401, "invalid_token");
  }
  return issueForToken(std::string(kAppleAccountPrefix) + claims->subject, token, *claims, device);
}

void AuthRoutes::oidcSignIn(const std::string& issuerURL, const std::string& token,
                            const std::string& nonceDigest, const NewDevice& device,
                            const ApiReply& reply, bool refreshed) {
  const auto* issuer = oidc_->find(issuerURL);
  std::optional<IdentityToken::Rejection> rejection;
  if (issuer->keys) {
    auto claims = IdentityToken::verify(token, *issuer->keys, nowMillis_() / 1000,
                                        issuer->expectations(), nonceDigest);
    // Never mixed with provider accounts: the issuer is part of the key.
    if (claims) {
      return reply(
          issueForToken(std::string(kOidcAccountPrefix) + issuer->url + " " + claims->subject,
                        token, *claims, device));
    }
    rejection = claims.error();
  }
  // Not loaded yet, or the issuer may have rotated its keys since they were fetched.
  if (!refreshed && (!rejection || *rejection == IdentityToken::Rejection::unknownKey)) {
    oidc_->refresh(issuerURL, [this, issuerURL, token, nonceDigest, device, reply] {
      try {
        oidcSignIn(issuerURL, token, nonceDigest, device, reply, true);
      } catch (const std::exception& e) {
        ApiRequest request;
        request.method = "POST";
        request.target = "/v1/auth/apple";
        reply(failed(request, e));
      }
    });
    return;
  }
  if (!rejection) {
    log().error("identity token refused: no keys of issuer " + issuer->url + " yet");
    return reply(error(503, "issuer_unavailable"));
  }
  log().info("identity token refused: " + std::string(IdentityToken::describe(*rejection)) +
             " (issuer " + issuer->url + ")");
  reply(error(401, "invalid_token"));
}

ApiResponse AuthRoutes::issueForToken(const std::string& accountKey, const std::string& token,
                                      const IdentityToken::Claims& claims,
                                      const NewDevice& device) {
  // The signed part names the token: the signature's base64 has spare bits, so the whole text
  // would let one token pass as several.
  auto signedPart = token.substr(0, token.rfind('.'));
  return registerAndIssue(accountKey, device, &signedPart, claims.acceptedUntil * 1000);
}

std::expected<IdentityToken::Claims, IdentityToken::Rejection> AuthRoutes::verifyIdentityToken(
    const std::string& token, const std::string& nonceDigest) {
  auto claims = IdentityToken::verify(token, trustedKeys_, nowMillis_() / 1000, nonceDigest);
  // The provider may have rotated its keys since they were read.
  if (!claims && claims.error() == IdentityToken::Rejection::unknownKey && reloadKeys()) {
    claims = IdentityToken::verify(token, trustedKeys_, nowMillis_() / 1000, nonceDigest);
  }
  return claims;
}

bool AuthRoutes::reloadKeys() {
  if (options_.appleJwks.empty()) return false;
  auto now = nowMillis_();
  // Anyone can name an unknown key id: the file is read again at most once a minute.
  if (keysReloadedAt_ && now - *keysReloadedAt_ < kKeysReloadIntervalMillis) return false;
  keysReloadedAt_ = now;
  auto keys = Jwks::load(options_.appleJwks);
  if (!keys) {
    log().error("identity-token keys not read again: " + keys.error());
    return false;
  }
  if (devIssuer_) keys->add(devIssuer_->publicKeys());
  trustedKeys_ = std::move(*keys);
  log().notice("identity-token keys read again from " + options_.appleJwks.string() + ": " +
               std::to_string(trustedKeys_.size()) + " keys");
  return true;
}

ApiResponse AuthRoutes::appleCallback(const ApiRequest& request, bool toWebApp) {
  if (request.body.size() > kMaxCallbackBodyBytes) return error(413, "too_large");
  auto form = FormBody::parse(request.body);
  if (!form) return error(400, "bad_request");
  auto state = FormBody::first(*form, "state");
  auto failure = FormBody::first(*form, "error");
  auto token = FormBody::first(*form, "id_token");
  // Checking the state and the token is the application's part; this only passes them on.
  std::string location(toWebApp ? kWebAppCallbackURL : kCallbackURL);
  auto append = [&location](std::string_view name, const std::string& value) {
    if (location.back() != '?' && location.back() != '#') location += '&';
    location += std::string(name) + "=" + FormBody::encode(value);
  };
  if (state) append("state", *state);
  if (failure) {
    append("error", *failure);
  } else if (token) {
    append("id_token", *token);
  }
  return seeOther(std::move(location));
}

// The web companion starts its sign-in here, so that it needs to know neither the provider's
// address nor whether this is a developer service: the answer sends the browser on to the
// authorization page with this origin's callback as the redirect target.
ApiResponse AuthRoutes::webSignIn(const ApiRequest& request) {
  auto t = splitTarget(request.target);
  auto state = t->query.contains("state") ? t->query.at("state") : std::string();
  auto nonce = t->query.contains("nonce") ? t->query.at("nonce") : std::string();
  if (!validState(state) || !validNonceDigest(nonce) || !WebAppFiles::plainHost(request.host)) {
    return error(400, "bad_request");
  }
  std::string redirect = std::string(options_.tls() ? "https://" : "http://") + request.host +
                         std::string(kWebCallbackPath);
  std::string location = devIssuer_ ? "/dev/authorize?" : std::string(kAppleAuthorizeURL) + "?";
  location += "client_id=" + FormBody::encode(IdentityToken::kAudience) +
              "&redirect_uri=" + FormBody::encode(redirect) +
              "&response_type=code%20id_token&response_mode=form_post&scope=email&state=" + state +
              "&nonce=" + nonce;
  // Only the developer page reads a hint, and it then signs in without asking.
  if (devIssuer_ && t->query.contains("login_hint")) {
    location += "&login_hint=" + FormBody::encode(t->query.at("login_hint"));
  }
  return seeOther(std::move(location));
}

// The same start through an OpenID Connect issuer: its authorization endpoint (from discovery)
// asked for an id_token form-posted to the same callback, so the page reads it the same way.
ApiResponse AuthRoutes::oidcWebSignIn(const ApiRequest& request, const std::string& issuerURL) {
  auto t = splitTarget(request.target);
  auto state = t->query.contains("state") ? t->query.at("state") : std::string();
  auto nonce = t->query.contains("nonce") ? t->query.at("nonce") : std::string();
  if (!validState(state) || !validNonceDigest(nonce) || !WebAppFiles::plainHost(request.host)) {
    return error(400, "bad_request");
  }
  const OidcIssuers::Issuer* issuer = nullptr;
  if (oidc_ && !oidc_->empty()) {
    issuer = issuerURL.empty() ? &oidc_->issuers().front() : oidc_->find(issuerURL);
  }
  if (!issuer) return error(404, "not_found");
  if (issuer->authorizationEndpoint.empty()) {
    log().error("web sign-in through " + issuer->url + ": no authorization endpoint yet");
    return error(503, "issuer_unavailable");
  }
  std::string redirect = std::string(options_.tls() ? "https://" : "http://") + request.host +
                         std::string(kWebCallbackPath);
  // The endpoint may carry a query of its own, which stays.
  std::string location = issuer->authorizationEndpoint;
  location += location.find('?') == std::string::npos ? "?" : "&";
  location +=
      "client_id=" + FormBody::encode(issuer->clientId) +
      "&redirect_uri=" + FormBody::encode(redirect) +
      "&response_type=id_token&response_mode=form_post&scope=openid%20email&state=" + state +
      "&nonce=" + nonce;
  // A standard parameter: the issuer may fill in the address, and the developer one signs in.
  if (t->query.contains("login_hint")) {
    location += "&login_hint=" + FormBody::encode(t->query.at("login_hint"));
  }
  return seeOther(std::move(location));
}

ApiResponse AuthRoutes::devIssuer(const ApiRequest& request, const std::string& path) {
  auto nowSeconds = nowMillis_() / 1000;
  // Below kDevOidcPath the same pages answer as an OpenID Connect issuer would: for any client,
  // tokens naming this issuer and that client.
  bool oidc = path.starts_with(kDevOidcPath);
  auto issuer = origin_ + std::string(kDevOidcPath);
  auto local =
      oidc ? path.substr(kDevOidcPath.size()) : path.substr(std::string_view("/dev").size());
  if (oidc && (local == "/.well-known/openid-configuration" || local == "/jwks")) {
    if (request.method != "GET") return error(405, "method_not_allowed");
    if (local == "/jwks") return json(200, devIssuer_->publicJwks());
    return json(200,
                Json{{"issuer", issuer},
                     {"authorization_endpoint", issuer + "/authorize"},
                     {"jwks_uri", issuer + "/jwks"},
                     {"response_types_supported", Json::array({"id_token", "code id_token"})},
                     {"response_modes_supported", Json::array({"form_post"})},
                     {"subject_types_supported", Json::array({"public"})},
                     {"scopes_supported", Json::array({"openid", "email"})},
                     {"id_token_signing_alg_values_supported", Json::array({"RS256", "ES256"})}});
  }
  if (local != "/token" && local != "/authorize") return error(404, "not_found");
  auto issue = [&](const std::string& clientId, const std::string& email,
                   const std::optional<std::string>& nonce, bool es256) {
    return oidc ? devIssuer_->oidcToken(issuer, clientId, email, nowSeconds, nonce, es256)
                : devIssuer_->token(email, nowSeconds, nonce);
  };
  if (local == "/token") {
    if (request.method != "POST") return error(405, "method_not_allowed");
    if (!isJsonContentType(request.contentType)) return error(415, "unsupported_media_type");
    auto body = JsonCoding::parse(request.body);
    if (!body || !body->is_object()) return error(400, "bad_request");
    auto email = JsonCoding::string(*body, "email");
    if (!email || !DevSignInPage::usableEmail(*email)) return error(400, "bad_request");
    std::optional<std::string> nonce;
    if (body->contains("nonce")) {
      auto n = JsonCoding::string(*body, "nonce");
      if (!n || !validNonceDigest(*n)) return error(400, "bad_request");
      nonce = *n;
    }
    std::string clientId(IdentityToken::kAudience);
    bool es256 = false;
    if (oidc) {
      if (body->contains("client_id")) {
        auto id = JsonCoding::string(*body, "client_id");
        if (!id || id->empty()) return error(400, "bad_request");
        clientId = *id;
      }
      if (body->contains("alg")) {
        auto alg = JsonCoding::string(*body, "alg");
        if (!alg || (*alg != "RS256" && *alg != "ES256")) return error(400, "bad_request");
        es256 = *alg == "ES256";
      }
    }
    auto r = json(200, Json{{"id_token", issue(clientId, *email, nonce, es256)}});
    r.headers = {{"Cache-Control", "no-store"}};
    return r;
  }
  // "/dev/authorize": the page asks, its form posts back here, the answer posts to the client.
  std::map<std::string, std::string> fields;
  if (request.method == "GET") {
    fields = splitTarget(request.target)->query;
  } else if (request.method == "POST") {
    auto form = FormBody::parse(request.body);
    if (!form) return html(400, DevSignInPage::errorPage("invalid_request"));
    for (auto& [name, value] : *form) fields.try_emplace(name, value);
  } else {
    return error(405, "method_not_allowed");
  }
  auto authorization = DevSignInPage::check(fields, oidc);
  if (!authorization) return html(400, DevSignInPage::errorPage(authorization.error()));
  if (request.method == "GET") return html(200, DevSignInPage::askForEmail(*authorization, path));
  auto email = fields.contains("email") ? fields.at("email") : std::string();
  if (!DevSignInPage::usableEmail(email)) {
    return html(400, DevSignInPage::errorPage("an e-mail address is needed"));
  }
  auto nonce = authorization->nonce.empty() ? std::nullopt
                                            : std::optional<std::string>(authorization->nonce);
  return html(200, DevSignInPage::formPost(
                       authorization->redirectURI,
                       {{"state", authorization->state},
                        {"id_token", issue(authorization->clientId, email, nonce, false)}}));
}

ApiResponse AuthRoutes::registerAndIssue(const std::string& accountKey, const NewDevice& device,
                                         const std::string* identityToken,
                                         std::int64_t tokenAcceptedUntilMillis) {
  auto now = nowMillis_();
  ApiResponse response;
  store_.transaction([&] {
    if (identityToken && !store_.useIdentityToken(*identityToken, tokenAcceptedUntilMillis, now)) {
      log().info("identity token refused: used before");
      response = error(401, "invalid_token");
      return;
    }
    auto account = store_.registerDevice(accountKey, device, now, options_.maxDevicesPerAccount);
    if (!account) {
      switch (account.error()) {
        case RegisterError::deviceOwnedElsewhere:
          response = error(409, "device_owned_elsewhere");
          break;
        case RegisterError::keyMismatch:
          response = error(409, "key_mismatch");
          break;
        case RegisterError::tooManyDevices:
          response = error(409, "too_many_devices");
          break;
      }
      return;
    }
    response = tokenResponse(
        store_.issueTokens(TokenOwner{*account, device.id}, now, options_.tokenTtlSeconds));
  });
  return response;
}

ApiResponse AuthRoutes::refresh(const ApiRequest& request) {
  auto body = JsonCoding::parse(request.body);
  if (!body || !body->is_object()) return error(400, "bad_request");
  auto token = JsonCoding::string(*body, "refreshToken");
  if (!token) return error(400, "bad_request");
  auto now = nowMillis_();
  // A store failure after the old token is consumed must leave it usable for the next try.
  ApiResponse response = error(401, "unauthorized");
  store_.transaction([&] {
    auto owner = store_.consumeRefreshToken(*token, now);
    if (!owner || !store_.device(owner->deviceId)) return;
    response = tokenResponse(store_.issueTokens(*owner, now, options_.tokenTtlSeconds));
  });
  return response;
}

}  // namespace ombrel::cloud
