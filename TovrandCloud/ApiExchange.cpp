/*
 * Builds the answers of the HTTP API and reads the parts of a request that several routes need.
 * The error answers all go through json(), while the readers give an empty optional or false for
 * malformed input and leave the choice of status to the route. Nothing but the logger lives on
 * between calls. fromThisMachine() joins the transport's address flag with the Host check in the
 * unnamed namespace.
 */
#include "TovrandCloud/ApiExchange.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>

#include "TovrandCloud/CloudOptions.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud::ApiExchange {
namespace {

const Logger& log() {
  static const Logger logger{"api", "com.ombrel.cloud"};
  return logger;
}

// The Host header names this machine: a page that reached a loopback port through a rebound
// name of its own still sends that name here.
bool loopbackHostHeader(std::string_view host) {
  // After the branches `name` is the host without brackets and `host` only what follows it:
  // "[::1]:8440" gives "::1" and ":8440". A bare "::1" splits at its first colon into an empty
  // name and the port ":1", which the digit check refuses.
  std::string_view name = host;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    host.remove_prefix(close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    host.remove_prefix(colon);
  } else {
    host = {};
  }
  if (!host.empty()) {
    auto port = host.substr(1);
    if (host.front() != ':' || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  // Host names ignore case, so a lowered copy is compared.
  auto lower = std::string(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "localhost" || isLoopbackHost(lower);
}

}  // namespace

// Leaves the headers empty, so callers such as unavailable() may assign the whole list without
// losing any.
ApiResponse json(int status, const Json& value) {
  ApiResponse r;
  r.status = status;
  r.body = JsonCoding::dump(value);
  return r;
}

ApiResponse error(int status, std::string_view code) {
  return json(status, Json{{"error", code}});
}

ApiResponse noContent() {
  ApiResponse r;
  r.status = 204;
  return r;
}

ApiResponse unavailable() {
  auto r = error(503, "unavailable");
  r.headers = {{"Retry-After", "1"}};
  return r;
}

ApiResponse html(int status, std::string body) {
  ApiResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  return r;
}

// 303 makes the browser follow with a GET even when it came by a form POST. The location goes out
// as given, so the caller escapes its parts first.
ApiResponse seeOther(std::string location) {
  ApiResponse r;
  r.status = 303;
  r.headers = {{"Location", std::move(location)}, {"Cache-Control", "no-store"}};
  return r;
}

ApiResponse failed(const ApiRequest& request, const std::exception& e) {
  // The store (out of reach, locked, full, failing disk) fails this request only. The path as
  // received: decoded, it could carry line breaks into the log.
  log().error(request.method + " " + request.target.substr(0, request.target.find('?')) +
              " failed: " + e.what());
  // The cast sees the thrown type only because the exception arrives by reference; a copy as
  // std::exception would always end in the 500.
  if (dynamic_cast<const StoreUnavailable*>(&e)) return unavailable();
  return error(500, "internal");
}

std::optional<Target> splitTarget(const std::string& target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  Target t;
  t.path = parsed->path();
  // Assignment lets the last of repeated keys win: "a=1&a=2" gives "2".
  for (auto param : parsed->params()) t.query[param.key] = param.value;
  return t;
}

std::optional<std::int64_t> integerParam(const Target& target, const std::string& key) {
  auto it = target.query.find(key);
  if (it == target.query.end()) return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes a minus but no plus or leading space, and reports overflow through `ec`. It
  // stops quietly at the first other character, so "1x" is caught only by comparing `end`. Callers
  // can't tell an absent parameter from a malformed one.
  auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || end != it->second.data() + it->second.size()) return std::nullopt;
  return v;
}

std::optional<std::string> bearer(const std::string& authorization) {
  constexpr std::string_view prefix = "Bearer ";
  // The scheme's case must match, and "<=" also refuses the prefix with no token after it.
  if (authorization.size() <= prefix.size() || !authorization.starts_with(prefix)) {
    return std::nullopt;
  }
  return authorization.substr(prefix.size());
}

std::optional<TokenOwner> authorize(CloudStore& store, const std::string& authorization,
                                    std::int64_t nowMillis) {
  auto token = bearer(authorization);
  if (!token) return std::nullopt;
  return store.accessTokenOwner(*token, nowMillis);
}

bool isJsonContentType(std::string_view contentType) {
  auto type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view json = "application/json";
  // The sizes are compared first because std::equal would otherwise read past `json` for a longer
  // type. Only `a` is lowered, as the constant is lowercase already.
  return type.size() == json.size() &&
         std::equal(type.begin(), type.end(), json.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Neither half is enough alone: a rebound page does connect from loopback, and a remote client can
// write any Host it likes.
bool fromThisMachine(const ApiRequest& request) {
  return request.fromLoopback && loopbackHostHeader(request.host);
}

bool unreservedText(std::string_view text, std::size_t maxBytes) {
  return !text.empty() && text.size() <= maxBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '~';
         });
}

}  // namespace ombrel::cloud::ApiExchange
