/*
 * Fetches each configured issuer's discovery document, then its signing keys, and lets callers
 * wait for them. start() or refresh() begins a fetch; get() brings the result from the network
 * thread through the gate to the owner's thread, where the handler stores it and goes on to the
 * keys or to finish(). finish() runs the waiting callers whether or not the fetch worked. An
 * issuer and its fetch state share one index in two vectors that keep their size after
 * construction.
 */
#include "TovrandCloud/OidcIssuers.h"

#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

const Logger& log() {
  static const Logger logger{"oidc", "com.ombrel.cloud"};
  return logger;
}

// Reasons may quote the issuer's key ids: no line breaks or escapes reach the log, and not much.
std::string printable(std::string_view text) {
  // A reason of 250 bytes comes out as its first 200 and three dots. Where char is signed, bytes
  // from 0x80 up are negative and become '?' as well.
  constexpr std::size_t kMaxReason = 200;
  std::string out;
  for (char c : text.substr(0, kMaxReason)) {
    out += (c < ' ' || c == 0x7f) ? '?' : c;
  }
  return text.size() > kMaxReason ? out + "..." : out;
}

std::string discoveryURL(const std::string& issuer) {
  auto base = issuer;
  // The slash goes for the path alone; the issuer itself is still compared as configured.
  if (base.ends_with('/')) base.pop_back();
  return base + "/.well-known/openid-configuration";
}

std::optional<std::string> fetchableMember(const Json& document, std::string_view name,
                                           std::string& why) {
  auto value = JsonCoding::string(document, name);
  if (!value) {
    why = "no \"" + std::string(name) + "\"";
    return std::nullopt;
  }
  if (auto problem = fetchURLProblem(*value, true)) {
    why = "its \"" + std::string(name) + "\" " + *problem;
    return std::nullopt;
  }
  return *value;
}

}  // namespace

OidcIssuers::OidcIssuers(const std::vector<CloudOptions::OidcIssuer>& configured, Post post,
                         std::function<std::int64_t()> nowMillis)
    : states_(configured.size()),
      gate_(std::make_shared<Gate>()),
      nowMillis_(std::move(nowMillis)),
      session_(HttpSession::create()) {
  gate_->post = std::move(post);
  for (const auto& c : configured) issuers_.push_back(Issuer{c.issuer, c.clientId, {}, {}, {}});
}

OidcIssuers::~OidcIssuers() {
  // Waits out a completion that is just posting; later ones find post empty. Tasks already posted
  // fail on the weak pointer, and callers still waiting are dropped without being run.
  std::lock_guard lock(gate_->mutex);
  gate_->post = nullptr;
}

void OidcIssuers::start() {
  // Not counted against the rate: a key rotated in just after start is fetched at once.
  for (std::size_t i = 0; i < issuers_.size(); ++i) fetch(i, false);
}

const OidcIssuers::Issuer* OidcIssuers::find(std::string_view url) const {
  for (const auto& issuer : issuers_) {
    if (issuer.url == url) return &issuer;
  }
  return nullptr;
}

void OidcIssuers::refresh(std::string_view url, std::function<void()> then) {
  std::size_t index = 0;
  while (index < issuers_.size() && issuers_[index].url != url) ++index;
  if (index == issuers_.size()) return then();
  auto& state = states_[index];
  if (state.fetching) {
    if (state.waiting.size() >= kMaxWaiting) return then();
    state.waiting.push_back(std::move(then));
    return;
  }
  auto now = nowMillis_();
  // With keys at hand and a fetch started at 0, a call at 30,000 ms is answered at once and one at
  // 60,000 fetches again. Without keys the wait is 5,000.
  auto interval = issuers_[index].keys ? kRefetchIntervalMillis : kRetryIntervalMillis;
  if (state.fetchedAt && now - *state.fetchedAt < interval) return then();
  state.waiting.push_back(std::move(then));
  fetch(index, true);
}

void OidcIssuers::fetch(std::size_t index, bool counted) {
  auto& state = states_[index];
  // Stays set through both requests, so each path must end in finish(); otherwise callers would
  // queue up and not be answered.
  state.fetching = true;
  // Taken at the start, so a failed fetch counts against the rate too.
  if (counted) state.fetchedAt = nowMillis_();
  // Once the document is known, a rotation only changes the keys.
  if (!issuers_[index].jwksURI.empty()) return fetchKeys(index);
  get(discoveryURL(issuers_[index].url), kMaxDiscoveryBytes,
      [index](OidcIssuers& self, HttpResult result) {
        auto& issuer = self.issuers_[index];
        std::string why;
        std::optional<Json> document;
        if (!result) {
          why = result.error().message;
        } else if (result->status != 200) {
          why = "status " + std::to_string(result->status);
        } else if (auto parsed = JsonCoding::parse(
                       result->body, {.allowBareValue = false, .maxBytes = kMaxDiscoveryBytes});
                   !parsed || !parsed->is_object()) {
          why = "not a JSON object";
        } else {
          document = std::move(*parsed);
        }
        std::optional<std::string> jwks;
        if (document) {
          // Tokens name their issuer; a document that names another one speaks for it, not us.
          auto named = JsonCoding::string(*document, "issuer");
          if (!named || *named != issuer.url) {
            why = "its \"issuer\" is not " + issuer.url;
          } else {
            jwks = fetchableMember(*document, "jwks_uri", why);
          }
        }
        if (!jwks) {
          log().error("issuer " + issuer.url + ": discovery failed: " + why);
          return self.finish(index);
        }
        // Kept only after the checks: once it is set, later fetches skip discovery, while a failed
        // discovery leaves it empty and the next fetch starts over from there.
        issuer.jwksURI = *jwks;
        std::string noEndpoint;
        if (auto endpoint = fetchableMember(*document, "authorization_endpoint", noEndpoint)) {
          issuer.authorizationEndpoint = *endpoint;
        } else {
          log().notice("issuer " + issuer.url + ": no web sign-in: " + noEndpoint);
        }
        self.fetchKeys(index);
      });
}

void OidcIssuers::fetchKeys(std::size_t index) {
  get(issuers_[index].jwksURI, Jwks::kMaxFileBytes, [index](OidcIssuers& self, HttpResult result) {
    auto& issuer = self.issuers_[index];
    std::string why;
    if (!result) {
      why = result.error().message;
    } else if (result->status != 200) {
      why = "status " + std::to_string(result->status);
    } else if (auto keys = Jwks::parse(result->body); !keys) {
      why = printable(keys.error());
    } else {
      // The new set replaces the old one whole, so a key the issuer has withdrawn is gone.
      issuer.keys = std::move(*keys);
      log().notice("issuer " + issuer.url + ": " + std::to_string(issuer.keys->size()) +
                   " signing keys");
      return self.finish(index);
    }
    // The keys at hand stay: a failed fetch is no rotation.
    log().error("issuer " + issuer.url + ": keys not fetched: " + why);
    self.finish(index);
  });
}

void OidcIssuers::get(const std::string& url, std::size_t maxBytes,
                      std::function<void(OidcIssuers&, HttpResult)> then) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kFetchTimeout;
  request.maxBodyBytes = maxBytes;
  // Empty unless a shared_ptr owns this object, and then no result would get through: start()
  // cannot be called from the constructor.
  std::weak_ptr<OidcIssuers> weak = weak_from_this();
  session_->perform(
      std::move(request), [gate = gate_, weak, then = std::move(then)](HttpResult result) mutable {
        // The gate is captured by its own shared pointer, since this may run after the object is
        // gone.
        std::lock_guard lock(gate->mutex);
        if (!gate->post) return;
        gate->post([weak, then = std::move(then), result = std::move(result)]() mutable {
          if (auto self = weak.lock()) then(*self, std::move(result));
        });
      });
}

void OidcIssuers::finish(std::size_t index) {
  auto& state = states_[index];
  state.fetching = false;
  // Taken out, and fetching cleared, before any caller runs: a caller may call refresh() again,
  // which could add to the list while it is being walked.
  auto waiting = std::move(state.waiting);
  state.waiting.clear();
  for (auto& then : waiting) then();
}

}  // namespace ombrel::cloud
