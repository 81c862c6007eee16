#include "TovrandKit/SignIn/DeveloperSignIn.h"

#include <boost/url.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {
namespace {

using Kind = DeveloperSignInError::Kind;

DeveloperSignInError failed(Kind kind, const HttpResult& result) {
  if (!result) return {.kind = kind, .status = 0, .transport = result.error().message};
  return {.kind = kind, .status = result->status, .transport = {}};
}

std::optional<std::string> queryValue(std::string_view url, std::string_view name) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  auto params = parsed->params();
  auto found = params.find(name);
  if (found == params.end() || !(*found).has_value) return std::nullopt;
  return std::string((*found).value);
}

std::optional<std::string> header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (std::ranges::equal(key, name, [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// The form the developer page posts; the redirect URI answers with the callback URL.
void postToRedirect(const std::shared_ptr<HttpSession>& http,
                    const std::shared_ptr<MainPoster>& poster, std::string redirectURI,
                    std::string_view state, std::string_view token,
                    std::function<void(DeveloperSignIn::CallbackResult)> done) {
  boost::urls::url form;
  form.params().append(boost::urls::param_view("state", state));
  form.params().append(boost::urls::param_view("id_token", token));
  HttpRequest post{
      .method = "POST",
      .url = std::move(redirectURI),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = std::string(form.encoded_query()),
  };
  http->perform(std::move(post), poster, [done = std::move(done)](HttpResult answer) {
    auto location = answer ? header(*answer, "Location") : std::nullopt;
    if (!answer || answer->status != 303 || !location) {
      return done(std::unexpected(failed(Kind::noCallback, answer)));
    }
    done(std::move(*location));
  });
}

}  // namespace

std::string DeveloperSignInError::detail() const {
  return status != 0 ? "status " + std::to_string(status) : transport;
}

namespace DeveloperSignIn {

void fetchIdentityToken(const std::shared_ptr<HttpSession>& http,
                        const std::shared_ptr<MainPoster>& poster, const ServerConfig& server,
                        std::string_view email, std::string_view nonceDigest,
                        std::function<void(TokenResult)> done) {
  HttpRequest request{
      .method = "POST",
      .url = server.url("/dev/token"),
      .headers = {{"Content-Type", "application/json"}},
      .body = JsonCoding::dump(Json{{"email", email}, {"nonce", nonceDigest}}),
  };
  http->perform(std::move(request), poster, [done = std::move(done)](HttpResult result) {
    if (!result || result->status != 200) {
      return done(std::unexpected(failed(Kind::tokenRefused, result)));
    }
    auto body = JsonCoding::parse(result->body);
    if (!body || !body->is_object()) return done(std::unexpected(failed(Kind::noToken, result)));
    auto token = JsonCoding::string(*body, "id_token");
    if (!token || token->empty()) return done(std::unexpected(failed(Kind::noToken, result)));
    done(std::move(*token));
  });
}

void answerAuthorizePage(const std::shared_ptr<HttpSession>& http,
                         const std::shared_ptr<MainPoster>& poster, const ServerConfig& server,
                         std::string redirectURI, std::string_view email,
                         std::string_view authorizeURL, std::function<void(CallbackResult)> done) {
  auto state = queryValue(authorizeURL, "state");
  auto nonce = queryValue(authorizeURL, "nonce");
  if (!state || !nonce) {
    return done(std::unexpected(
        DeveloperSignInError{.kind = Kind::noStateOrNonce, .status = 0, .transport = {}}));
  }
  fetchIdentityToken(http, poster, server, email, *nonce,
                     [http, poster, state = std::move(*state), redirectURI = std::move(redirectURI),
                      done = std::move(done)](TokenResult token) {
                       if (!token) return done(std::unexpected(std::move(token.error())));
                       postToRedirect(http, poster, redirectURI, state, *token, done);
                     });
}

}  // namespace DeveloperSignIn
}  // namespace ombrel
