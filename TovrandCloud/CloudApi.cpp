/*
 * Takes a request through three steps: handle parses the target and turns exceptions into error
 * responses, dispatch applies test control and the body limit, and route tries the web files, the
 * sign-in flows and the device routes in that order. The answer travels through a callback, since
 * a sign-in may answer after handle has returned. Sockets go another way: admitSocket decides on
 * the handshake, and recheckSocket looks the device up again once it has completed.
 */
#include "TovrandCloud/CloudApi.h"

#include <exception>
#include <memory>
#include <utility>

#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

using ApiExchange::authorize;
using ApiExchange::error;
using ApiExchange::failed;
using ApiExchange::fromThisMachine;
using ApiExchange::splitTarget;

const Logger& log() {
  static const Logger logger{"api", "com.ombrel.cloud"};
  return logger;
}

}  // namespace

// Members are initialised in the order the class declares them, so options_ and nowMillis_ are
// ready when webApp_, auth_ and devices_ read them. The routes are given options_, not the
// parameter, which has been moved from by then.
CloudApi::CloudApi(CloudOptions options, CloudStore& store, SignalingHub& hub,
                   std::function<std::int64_t()> nowMillis, SignInKeys keys)
    : options_(std::move(options)),
      store_(store),
      hub_(hub),
      nowMillis_(std::move(nowMillis)),
      webApp_(options_.webRoot.empty() ? WebAppFiles::defaultRoot() : options_.webRoot),
      auth_(options_, store_, nowMillis_, std::move(keys)),
      devices_(options_, store_, hub_, nowMillis_) {
  if (options_.testControl) testControl_.emplace(store_, hub_);
}

bool CloudApi::isSocketPath(const std::string& target) {
  auto t = splitTarget(target);
  return t && t->path == "/v1/ws";
}

// Splits the offer at commas and trims blanks, so order and spacing do not matter. " ombrel
// ,\tombrel.bearer.abc " gives "ombrel", which sets `plain`, and "ombrel.bearer.abc", which sets
// the token to "abc".
std::optional<std::string> CloudApi::socketProtocolBearer(std::string_view offered) {
  constexpr std::string_view prefix = "ombrel.bearer.";
  bool plain = false;
  std::optional<std::string> token;
  while (!offered.empty()) {
    auto comma = offered.find(',');
    auto item = offered.substr(0, comma);
    // The last item has no comma after it. Without the npos case, npos + 1 would wrap to 0 and the
    // same text would be read forever.
    offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Items of neither form are skipped, and so is the bare prefix with no token behind it.
    if (item == kSocketProtocol) {
      plain = true;
    } else if (item.starts_with(prefix) && item.size() > prefix.size()) {
      // Two tokens offered make the offer ambiguous.
      if (token) return std::nullopt;
      token = std::string(item.substr(prefix.size()));
    }
  }
  // Without "ombrel" offered the server has no protocol to answer, and browsers refuse that.
  if (!plain) return std::nullopt;
  return token;
}

// Without test control a /_test/ target gets the ordinary limit, as it will only be answered 404.
std::size_t CloudApi::bodyLimit(const std::string& target) const {
  return testControl_ && target.starts_with("/_test/") ? kMaxTestBodyBytes : kMaxBodyBytes;
}

ApiResponse CloudApi::handle(const ApiRequest& request) {
  // Shared with the callback, which may still be held by a waiting sign-in when this returns. A
  // late answer then lands here unread instead of in a dead stack frame.
  auto answer = std::make_shared<std::optional<ApiResponse>>();
  handle(request, [answer](ApiResponse r) { *answer = std::move(r); });
  if (*answer) return std::move(**answer);
  return error(503, "issuer_unavailable");
}

void CloudApi::handle(const ApiRequest& request, Reply reply) {
  auto target = splitTarget(request.target);
  if (!target) return reply(error(400, "bad_request"));
  // Answered once: a request that fails after its answer went out is not answered again. The
  // answer may come later, so the wrapper owns what it needs.
  auto replied = std::make_shared<bool>(false);
  Reply once = [replied, reply = std::move(reply)](ApiResponse r) {
    if (*replied) return;
    *replied = true;
    // The flag is already set, so if this call throws, the handler below does not call `reply` a
    // second time.
    reply(std::move(r));
  };
  try {
    dispatch(request, target->path, once);
  } catch (const std::exception& e) {
    once(failed(request, e));
  }
}

void CloudApi::dispatch(const ApiRequest& request, const std::string& path, const Reply& reply) {
  if (path.starts_with("/_test/")) {
    // Unknown to the outside world unless explicitly enabled, and only ever from this machine.
    if (!testControl_ || !fromThisMachine(request)) return reply(error(404, "not_found"));
    // Control requests leave here, before the counting, holds and body limit that apply to the
    // requests under test.
    return reply(testControl_->handle(request, path));
  }
  if (testControl_) testControl_->countRequest(request.method, path);
  if (request.body.size() > kMaxBodyBytes) return reply(error(413, "too_large"));
  if (!testControl_) return route(request, path, reply);
  // Taken before the canned answer is looked up, so a hold delays a canned answer as well as a
  // real one.
  auto delay = testControl_->takeHold(path);
  if (auto canned = testControl_->takeCanned(path)) {
    canned->delay = delay;
    return reply(std::move(*canned));
  }
  // Nothing waits here: the delay is handed on in the response. `reply` and `delay` are captured
  // by value because a sign-in may call this after dispatch has returned.
  route(request, path, [reply, delay](ApiResponse r) {
    r.delay = delay;
    reply(std::move(r));
  });
}

void CloudApi::route(const ApiRequest& request, const std::string& path, const Reply& reply) {
  if (path == "/app" || path.starts_with(WebAppFiles::kPrefix)) {
    auto file = webApp_.serve(request.method, path, request.host);
    ApiResponse r;
    r.status = file.status;
    r.body = std::move(file.body);
    r.headers = std::move(file.headers);
    return reply(std::move(r));
  }
  // True may mean that the answer is still to come. False means `reply` has not been used, so the
  // next routes can answer without a second reply.
  if (auth_.route(request, path, reply)) return;
  if (auto response = devices_.route(request, path)) return reply(std::move(*response));
  reply(error(404, "not_found"));
}

// Stops at the first check that fails: 400 for a malformed target or a missing deviceId, 401 for a
// token without an owner, 403 for another device's token, 429 for a full account. The handshake is
// counted before all of them.
SocketAdmission CloudApi::admitSocket(const std::string& target, const std::string& authorization) {
  if (testControl_) testControl_->countHandshake();
  auto t = splitTarget(target);
  if (!t) return {400, "bad_request", {}, {}};
  auto device = t->query.find("deviceId");
  if (device == t->query.end() || device->second.empty()) return {400, "bad_request", {}, {}};
  if (testControl_) {
    // Comes before the token is looked at, so a test can have a handshake refused whatever token
    // it carries.
    if (auto status = testControl_->takeRefusal(device->second)) {
      return {*status, "refused", {}, {}};
    }
  }
  std::optional<TokenOwner> owner;
  try {
    owner = authorize(store_, authorization, nowMillis_());
  } catch (const StoreUnavailable& e) {
    log().error("GET /v1/ws failed: " + std::string(e.what()));
    return {503, "unavailable", {}, {}};
  } catch (const std::exception& e) {
    log().error("GET /v1/ws failed: " + std::string(e.what()));
    return {500, "internal", {}, {}};
  }
  if (!owner) return {401, "unauthorized", {}, {}};
  if (owner->deviceId != device->second) return {403, "forbidden", {}, {}};
  if (!hub_.hasRoomFor(owner->accountId, owner->deviceId)) {
    log().info("GET /v1/ws account of " + owner->deviceId + " has all its sockets open");
    return {429, "too_many_sockets", {}, {}};
  }
  // The hold is taken only on admission, so a refused handshake leaves it for the next one.
  return {101,
          {},
          *owner,
          testControl_ ? testControl_->takeHold(t->path) : std::chrono::milliseconds()};
}

// Compares the account as well as the id, because a removed id can be registered again under
// another account.
std::optional<std::uint16_t> CloudApi::recheckSocket(const TokenOwner& owner) {
  try {
    auto device = store_.device(owner.deviceId);
    if (device && device->accountId == owner.accountId) return std::nullopt;
    return SignalingHub::kRevokedCode;
  } catch (const StoreUnavailable& e) {
    log().error("socket " + owner.deviceId + " not attached: " + e.what());
    return SignalingHub::kTryAgainLaterCode;
  } catch (const std::exception& e) {
    log().error("socket " + owner.deviceId + " not attached: " + e.what());
    return SignalingHub::kServerErrorCode;
  }
}

}  // namespace ombrel::cloud
