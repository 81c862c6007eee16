#include "TovrandCloud/DevSignInPage.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "TovrandCloud/IdentityToken.h"

namespace ombrel::cloud::DevSignInPage {
namespace {

// A missing item reads as an empty string, so a request without a state gets an empty one.
std::string value(const std::map<std::string, std::string>& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// The developer service runs on loopback only; its tokens go nowhere else.
bool loopbackRedirect(const std::string& uri) {
  // An absolute URI needs a scheme, so a bare path such as "/v1/auth/apple/callback" already fails
  // to parse.
  auto url = boost::urls::parse_absolute_uri(uri);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return false;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
      return url->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return url->host_ipv6_address().is_loopback();
    // The whole name has to match: "localhost.example.com" starts the same way but belongs to
    // another host.
    case boost::urls::host_type::name:
      return url->encoded_host() == "localhost";
    default:
      return false;
  }
}

// Compares whole words separated by spaces. In "code id_token" the first word differs, five
// characters are dropped and "id_token" matches; "id_tokens" would not. Without a further space
// the rest of the text is the last word.
bool hasWord(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    auto space = words.find(' ');
    if (words.substr(0, space) == word) return true;
    words.remove_prefix(space == std::string_view::npos ? words.size() : space + 1);
  }
  return false;
}

// Only the title is escaped here. `body` goes in as markup, so callers escape whatever they put
// into it.
std::string page(std::string_view title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
         escape(title) + "</title></head>\n<body>\n" + body + "</body></html>\n";
}

std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + escape(name) + "\" value=\"" + escape(value) + "\">\n";
}

}  // namespace

std::expected<Authorization, std::string> check(const std::map<std::string, std::string>& query,
                                                bool anyClient) {
  auto clientId = value(query, "client_id");
  bool printable =
      !clientId.empty() && clientId.size() <= 255 &&
      std::all_of(clientId.begin(), clientId.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (anyClient ? !printable : clientId != IdentityToken::kAudience) {
    return std::unexpected("invalid_client");
  }
  auto redirect = value(query, "redirect_uri");
  if (!loopbackRedirect(redirect)) return std::unexpected("invalid_request");
  if (!query.contains("response_type") || !hasWord(value(query, "response_type"), "id_token")) {
    return std::unexpected("unsupported_response_type");
  }
  if (value(query, "response_mode") != "form_post") return std::unexpected("invalid_request");
  return Authorization{redirect, value(query, "state"), value(query, "login_hint"),
                       value(query, "nonce"), clientId};
}

// A rough filter, not a syntax check: 1 to 320 bytes with an "@" somewhere.
bool usableEmail(std::string_view email) {
  return !email.empty() && email.size() <= 320 && email.find('@') != std::string_view::npos;
}

// Both kinds of quote are replaced, so the result fits in element text and in quoted attributes.
// Each input character is looked at once, which keeps the "&" of an inserted entity from being
// escaped again: "<&" gives "&lt;&amp;".
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string askForEmail(const Authorization& request, std::string_view selfPath) {
  std::string body =
      "<h1>Sign in (developer)</h1>\n"
      "<p>This development service signs in any address it is given.</p>\n"
      "<form id=\"signin\" method=\"post\" action=\"" +
      escape(selfPath) + "\">\n" +
      hidden("client_id", request.clientId.empty() ? IdentityToken::kAudience : request.clientId) +
      hidden("redirect_uri", request.redirectURI) + hidden("response_mode", "form_post") +
      hidden("response_type", "code id_token") + hidden("state", request.state) +
      (request.nonce.empty() ? std::string() : hidden("nonce", request.nonce)) +
      "<label>E-mail address <input type=\"email\" name=\"email\" required value=\"" +
      escape(request.loginHint) +
      "\"></label>\n<button type=\"submit\">Continue</button>\n</form>\n"
      "<form method=\"post\" action=\"" +
      escape(request.redirectURI) + "\">\n" + hidden("state", request.state) +
      hidden("error", "user_cancelled_authorize") +
      "<button type=\"submit\">Cancel</button>\n</form>\n";
  if (!request.loginHint.empty()) {
    body += "<script>document.getElementById(\"signin\").submit();</script>\n";
  }
  return page("Sign in", body);
}

std::string formPost(std::string_view action, const FormBody::Fields& fields) {
  std::string body = "<form id=\"post\" method=\"post\" action=\"" + escape(action) + "\">\n";
  // The fields keep their order, and repeated names are all posted.
  for (const auto& [name, value] : fields) body += hidden(name, value);
  body +=
      "<noscript><button type=\"submit\">Continue</button></noscript>\n</form>\n"
      "<script>document.getElementById(\"post\").submit();</script>\n";
  return page("Signing in", body);
}

std::string errorPage(std::string_view error) {
  return page("Sign-in error", "<h1>Sign-in error</h1>\n<p>" + escape(error) + "</p>\n");
}

}  // namespace ombrel::cloud::DevSignInPage
