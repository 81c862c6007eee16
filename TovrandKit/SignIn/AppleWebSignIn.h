// Sign in with Apple through the web: the authorization URL for one state value and one nonce,
// and the identity token read back from the "ombrel-mac" callback URL with every way that can
// fail. Pure values; the session that opens the browser and waits lives in the application. The
// callback carries an identity token, and the nonce is what makes it usable: never log either.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel {

class UserSettings;

class AppleWebSignIn {
 public:
  static constexpr std::string_view kClientID = "com.ombrel.signin";
  static constexpr std::string_view kCallbackScheme = "ombrel-mac";
  static constexpr std::string_view kAuthorizationEndpoint =
      "https://appleid.apple.com/auth/authorize";
  // The built-in production origin, whatever server the settings choose.
  static constexpr std::string_view kRedirectURI = "https://api.ombrel.app/v1/auth/apple/callback";
  static constexpr std::string_view kUserCancelledError = "user_cancelled_authorize";

  // Where the authorization request goes and where Apple posts its answer.
  struct Endpoints {
    std::string authorizeURL;
    std::string redirectURI;

    bool operator==(const Endpoints&) const = default;

    [[nodiscard]] static Endpoints builtIn();
    // The developer settings replace either value when they hold an absolute http or https URL;
    // anything else leaves the built-in value.
    [[nodiscard]] static Endpoints fromSettings(const UserSettings& settings);
  };

  // Cases in the order of the sign-in's failure table.
  struct Failure {
    struct Apple {
      std::string error;
      bool operator==(const Apple&) const = default;
    };
    struct Cancelled {
      bool operator==(const Cancelled&) const = default;
    };
    struct StateMismatch {
      bool operator==(const StateMismatch&) const = default;
    };
    struct MissingToken {
      bool operator==(const MissingToken&) const = default;
    };

    std::variant<Apple, Cancelled, StateMismatch, MissingToken> value;

    bool operator==(const Failure&) const = default;

    [[nodiscard]] static Failure apple(std::string error) { return {Apple{std::move(error)}}; }
    [[nodiscard]] static Failure cancelled() { return {Cancelled{}}; }
    [[nodiscard]] static Failure stateMismatch() { return {StateMismatch{}}; }
    [[nodiscard]] static Failure missingToken() { return {MissingToken{}}; }

    template <typename Case>
    [[nodiscard]] const Case* as() const {
      return std::get_if<Case>(&value);
    }
  };

  // `nonce` stays here; the authorization request carries its digest (SignInNonce).
  AppleWebSignIn(std::string state, std::string nonce, Endpoints endpoints = Endpoints::builtIn())
      : state_(std::move(state)), nonce_(std::move(nonce)), endpoints_(std::move(endpoints)) {}

  // A fresh state: a random UUID, 36 upper-case characters.
  [[nodiscard]] static std::string newState();

  [[nodiscard]] const std::string& state() const { return state_; }
  [[nodiscard]] const std::string& nonce() const { return nonce_; }
  [[nodiscard]] const Endpoints& endpoints() const { return endpoints_; }

  // The endpoint with client_id, redirect_uri, response_type, response_mode, scope, state and
  // nonce (the digest), in that order, after any query the endpoint already has.
  [[nodiscard]] std::string authorizeURL() const;

  // The identity token of a callback URL. The state is checked first, so a wrong state is
  // `stateMismatch` even beside an error or a token.
  [[nodiscard]] std::expected<std::string, Failure> token(std::string_view callbackURL) const;

 private:
  std::string state_;
  std::string nonce_;
  Endpoints endpoints_;
};

// What a finished web sign-in hands to the cloud: the provider's token and the nonce whose digest
// it must carry. Both are secrets.
struct AppleCredential {
  std::string identityToken;
  std::string nonce;
  bool operator==(const AppleCredential&) const = default;
};

// The value of the first query item named "state", if the URL parses and has one with a value.
[[nodiscard]] std::optional<std::string> callbackState(std::string_view callbackURL);
// Whether the URL parses and its scheme is "ombrel-mac" (schemes compare without case).
[[nodiscard]] bool isAppleSignInCallback(std::string_view url);

// The case name ("apple", "cancelled", ...) and, for `apple`, Apple's error value. No secrets.
[[nodiscard]] std::string toString(const AppleWebSignIn::Failure& failure);

}  // namespace ombrel
