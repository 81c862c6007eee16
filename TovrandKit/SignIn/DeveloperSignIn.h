// Sign-in through the reference cloud's developer issuer, which stands in for Apple on a
// development or test cloud: `POST /dev/token` gives an identity token for any address, with the
// nonce digest it is given written into it. A phone-side client hands that token to the Apple
// sign-in itself; a host whose web sign-in run waits does the developer page's work instead and
// gets the run's callback URL. HTTP on the network thread, completions through the caller's
// poster on its main queue. Tokens never reach an error text.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Cloud/ServerConfig.h"

namespace ombrel {

struct DeveloperSignInError {
  enum class Kind {
    // The authorization URL of the run carries no state or no nonce (the page's work only).
    noStateOrNonce,
    // The issuer answered with another status than 200, or not at all.
    tokenRefused,
    // The issuer's answer holds no token.
    noToken,
    // The redirect URI did not answer with a 303 to the callback, or not at all.
    noCallback,
  };
  Kind kind;
  // The HTTP status of the answer; 0 when the transfer failed, and `transport` says why.
  int status = 0;
  std::string transport;

  // The status ("status 404") or the transfer's failure, for a sentence that names the step.
  [[nodiscard]] std::string detail() const;
};

namespace DeveloperSignIn {

using TokenResult = std::expected<std::string, DeveloperSignInError>;
using CallbackResult = std::expected<std::string, DeveloperSignInError>;

// An identity token for `email` from `server`'s developer issuer that carries `nonceDigest`.
void fetchIdentityToken(const std::shared_ptr<HttpSession>& http,
                        const std::shared_ptr<MainPoster>& poster, const ServerConfig& server,
                        std::string_view email, std::string_view nonceDigest,
                        std::function<void(TokenResult)> done);

// The developer page's work for the web sign-in run that opened `authorizeURL`, without the page:
// a token for `email` echoing the run's nonce digest, posted with the run's state to
// `redirectURI`, whose 303 points at the callback URL that `done` gets.
void answerAuthorizePage(const std::shared_ptr<HttpSession>& http,
                         const std::shared_ptr<MainPoster>& poster, const ServerConfig& server,
                         std::string redirectURI, std::string_view email,
                         std::string_view authorizeURL, std::function<void(CallbackResult)> done);

}  // namespace DeveloperSignIn
}  // namespace ombrel
