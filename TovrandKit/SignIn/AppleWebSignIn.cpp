/*
 * Builds the authorization request and reads the callback that answers it. The state ties the two
 * together: authorizeURL sends it, and token accepts only a callback that brings the same one
 * back. Callback URLs go through CallbackItems, which collects the few items of interest, and
 * token and callbackState decide from those. The endpoints come from the built-in constants unless
 * usable settings replace them.
 */
#include "TovrandKit/SignIn/AppleWebSignIn.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "TovrandKit/Cloud/ServerConfig.h"
#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Identity/Uuid.h"
#include "TovrandKit/Settings/UserSettings.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel {
namespace {

// "+" is a plus sign in both directions, never a space.
boost::urls::encoding_opts queryOptions() {
  boost::urls::encoding_opts options;
  options.space_as_plus = false;
  return options;
}

// Keeps three inputs apart: no item at all, "error" alone (present, no value) and "error="
// (present, with an empty value).
struct QueryItem {
  bool present = false;
  bool hasValue = false;
  std::string value;
};

// The first item of each name; an unparsable URL or one without a query has no items.
struct CallbackItems {
  QueryItem state;
  QueryItem error;
  QueryItem idToken;

  explicit CallbackItems(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return;
    // Boost.URL 1.81 reads past the end when it walks an empty query that a fragment follows; an
    // empty query holds no items anyway.
    if (!parsed->has_query() || parsed->encoded_query().empty()) return;
    for (auto param : parsed->params(queryOptions())) {
      // Names are compared after percent-decoding and with regard to case, so "st%61te" matches
      // and "State" does not.
      QueryItem* item = param.key == "state"      ? &state
                        : param.key == "error"    ? &error
                        : param.key == "id_token" ? &idToken
                                                  : nullptr;
      // A later duplicate is skipped even when the first item was empty, so "id_token=&id_token=t"
      // yields the empty one.
      if (!item || item->present) continue;
      *item = QueryItem{true, param.has_value, std::string(param.value)};
    }
  }
};

// Returns the form ServerConfig keeps, not the raw setting. Text it refuses reads as absent, which
// leaves the built-in endpoint in place.
std::optional<std::string> usableURL(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto config = ServerConfig::fromString(*value);
  if (!config) return std::nullopt;
  return config->baseURL;
}

}  // namespace

AppleWebSignIn::Endpoints AppleWebSignIn::Endpoints::builtIn() {
  return {std::string(kAuthorizationEndpoint), std::string(kRedirectURI)};
}

AppleWebSignIn::Endpoints AppleWebSignIn::Endpoints::fromSettings(const UserSettings& settings) {
  auto endpoints = builtIn();
  // Each setting is judged by itself, so an unusable one does not undo the other.
  if (auto url = usableURL(settings.string(UserSettings::kAppleAuthorizeURL))) {
    endpoints.authorizeURL = std::move(*url);
  }
  if (auto url = usableURL(settings.string(UserSettings::kAppleRedirectURI))) {
    endpoints.redirectURI = std::move(*url);
  }
  return endpoints;
}

std::string AppleWebSignIn::newState() {
  std::string state = Uuid::random();
  // token compares states byte by byte, so the case chosen here is the case the callback must
  // bring back.
  std::ranges::transform(state, state.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return state;
}

std::string AppleWebSignIn::authorizeURL() const {
  auto parsed = boost::urls::parse_uri(endpoints_.authorizeURL);
  // The constructor takes endpoints unchecked, so an address that does not parse is replaced by
  // the built-in one here. The url object owns a copy that the steps below can edit.
  boost::urls::url url(parsed ? *parsed : boost::urls::parse_uri(kAuthorizationEndpoint).value());
  url.remove_fragment();
  // A view that edits `url` in place: each append lands after any existing query and encodes what
  // it must, so "code id_token" is written as code%20id_token.
  auto params = url.params(queryOptions());
  params.append({"client_id", kClientID});
  params.append({"redirect_uri", endpoints_.redirectURI});
  params.append({"response_type", "code id_token"});
  params.append({"response_mode", "form_post"});
  // Another provider in the settings is an OpenID Connect issuer, which gives an id_token only
  // when asked for "openid"; Apple's own request stays as it is.
  bool builtInProvider = endpoints_.authorizeURL == kAuthorizationEndpoint;
  params.append({"scope", builtInProvider ? "email" : "openid email"});
  params.append({"state", state_});
  params.append({"nonce", SignInNonce::digest(nonce_)});
  return std::string(url.buffer());
}

std::expected<std::string, AppleWebSignIn::Failure> AppleWebSignIn::token(
    std::string_view callbackURL) const {
  CallbackItems items(callbackURL);
  // A URL that does not parse has no items, so it also ends here as a state mismatch.
  if (!items.state.present || !items.state.hasValue || items.state.value != state_) {
    return std::unexpected(Failure::stateMismatch());
  }
  // An error wins over a token beside it. A bare "error" counts too and gives the apple failure
  // with an empty text.
  if (items.error.present) {
    if (items.error.value == kUserCancelledError) return std::unexpected(Failure::cancelled());
    return std::unexpected(Failure::apple(std::move(items.error.value)));
  }
  if (items.idToken.present && !items.idToken.value.empty()) return std::move(items.idToken.value);
  return std::unexpected(Failure::missingToken());
}

std::optional<std::string> callbackState(std::string_view callbackURL) {
  CallbackItems items(callbackURL);
  // "state=" gives an empty string, while "state" alone gives none.
  if (!items.state.present || !items.state.hasValue) return std::nullopt;
  return std::move(items.state.value);
}

bool isAppleSignInCallback(std::string_view url) {
  // Needs a scheme, unlike CallbackItems: "?state=S" is refused here although callbackState still
  // reads S from it.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // The lengths must agree too, so "ombrel-macx" does not match. The unsigned char parameters keep
  // std::tolower defined for every byte.
  return std::ranges::equal(
      parsed->scheme(), AppleWebSignIn::kCallbackScheme,
      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

std::string toString(const AppleWebSignIn::Failure& failure) {
  if (auto apple = failure.as<AppleWebSignIn::Failure::Apple>())
    return "apple(" + apple->error + ")";
  if (failure.as<AppleWebSignIn::Failure::Cancelled>()) return "cancelled";
  if (failure.as<AppleWebSignIn::Failure::StateMismatch>()) return "stateMismatch";
  return "missingToken";
}

}  // namespace ombrel
