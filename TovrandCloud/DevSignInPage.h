// The developer service's stand-in for the provider's authorization pages: the page that asks for
// an e-mail address, and the provider's "form_post" answer that carries the signed token and the
// state to the redirect URI. Pure: text in, HTML out; everything echoed is escaped.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "TovrandCloud/FormBody.h"

namespace ombrel::cloud::DevSignInPage {

struct Authorization {
  std::string redirectURI;
  std::string state;
  std::string loginHint;  // prefills the address, and then the page submits itself
  std::string nonce;      // echoed in the token; empty: none was asked for
  std::string clientId;   // empty: the provider's own
};

// The query of the authorization URL (or the page's own form): client id, a loopback http(s)
// redirect URI, a response type with "id_token", response mode "form_post". The error is the
// provider's code, for the error page. The client id is the provider's, unless `anyClient` (an
// OpenID Connect issuer serves any client that asks).
[[nodiscard]] std::expected<Authorization, std::string> check(
    const std::map<std::string, std::string>& query, bool anyClient = false);
[[nodiscard]] bool usableEmail(std::string_view email);

[[nodiscard]] std::string escape(std::string_view text);
[[nodiscard]] std::string askForEmail(const Authorization& request, std::string_view selfPath);
// A form that posts `fields` to `action` as soon as it loads (a button without scripts).
[[nodiscard]] std::string formPost(std::string_view action, const FormBody::Fields& fields);
[[nodiscard]] std::string errorPage(std::string_view error);

}  // namespace ombrel::cloud::DevSignInPage
