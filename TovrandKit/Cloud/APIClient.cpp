#include "TovrandKit/Cloud/APIClient.h"

namespace ombrel {
namespace {

// A token with 59 seconds left is refreshed before use; one with exactly 60 is still sent.
constexpr auto kRefreshMargin = std::chrono::seconds(60);
const char* const kKeychainUnavailable = "Keychain unavailable";

// Stands for a reply that passed the status check but could not be understood. The status is given
// as 200 whichever 2xx code arrived.
APIError badResponse() {
  return APIError::server("bad_response", 200);
}

// All or nothing: one malformed entry fails the whole list instead of being skipped. An empty
// array is a valid, empty result. devices() replaces the decoding error with badResponse(), so its
// detail does not reach the caller.
Decoded<std::vector<AccountDevice>> decodeDevices(const std::string& body) {
  OMBREL_TRY(json, JsonCoding::parse(body));
  if (!json.is_object()) return std::unexpected(JsonCoding::error("", "not an object"));
  OMBREL_TRY(list, JsonCoding::member(json, "devices"));
  if (!list->is_array()) return std::unexpected(JsonCoding::error("devices", "not an array"));
  std::vector<AccountDevice> devices;
  for (const auto& item : *list) {
    OMBREL_TRY(device, AccountDevice::fromJson(item));
    devices.push_back(std::move(device));
  }
  return devices;
}

// Follows the same rule as decodeDevices: a single bad server entry rejects the list.
Decoded<std::vector<IceServer>> decodeIceServers(const std::string& body) {
  OMBREL_TRY(json, JsonCoding::parse(body));
  if (!json.is_object()) return std::unexpected(JsonCoding::error("", "not an object"));
  OMBREL_TRY(list, JsonCoding::member(json, "iceServers"));
  if (!list->is_array()) return std::unexpected(JsonCoding::error("iceServers", "not an array"));
  std::vector<IceServer> servers;
  for (const auto& item : *list) {
    OMBREL_TRY(server, IceServer::fromJson(item));
    servers.push_back(std::move(server));
  }
  return servers;
}

}  // namespace

std::optional<APIError> checkStatus(const std::string& body, int status) {
  // Redirects count as errors too, as does a status of 0.
  if (status >= 200 && status <= 299) return std::nullopt;
  std::string code = "http_" + std::to_string(status);
  // The body is only a source for a better code. If it is not JSON, not an object, or its "error"
  // is not a string, the "http_" code stays.
  if (auto json = JsonCoding::parse(body); json && json->is_object()) {
    if (auto error = JsonCoding::string(*json, "error")) code = *error;
  }
  if (status == 401) return APIError::unauthorized();
  return APIError::server(code, status);
}

std::shared_ptr<APIClient> APIClient::create(ServerConfig config,
                                             std::shared_ptr<TokenStoring> tokens,
                                             std::shared_ptr<HttpSession> session,
                                             MainQueue& queue) {
  // Operations in flight hold `client` through shared_from_this(); the owners hold the outer
  // pointer, whose release stops the posting to a queue that may be about to go away.
  std::shared_ptr<APIClient> client(
      new APIClient(std::move(config), std::move(tokens), std::move(session), queue));
  // Taken before the lambda's capture moves `client` away, since the order in which the two
  // constructor arguments are evaluated is not fixed. The outer pointer has a reference count of
  // its own, while shared_from_this() keeps sharing the inner one, so an operation in flight does
  // not delay this deleter.
  APIClient* raw = client.get();
  return std::shared_ptr<APIClient>(raw, [client = std::move(client)](APIClient*) mutable {
    // Posting has to stop before the inner reference is dropped, because operations in flight may
    // keep the client alive long after this.
    client->poster_->disable();
    client.reset();
  });
}

APIClient::APIClient(ServerConfig config, std::shared_ptr<TokenStoring> tokens,
                     std::shared_ptr<HttpSession> session, MainQueue& queue)
    : config_(std::move(config)),
      tokens_(std::move(tokens)),
      session_(std::move(session)),
      poster_(std::make_shared<MainPoster>(queue)) {}

// Two hops: `task` starts on the executor, and whatever it passes to its completion is posted to
// the main queue. The result callback holds the poster instead of the client, as that is all it
// needs. An empty `completion` is allowed; the work is done and the result dropped. Once the
// poster is disabled the completion no longer runs.
template <typename T>
void APIClient::run(std::function<void(Completion<T>)> task, Completion<T> completion) {
  auto self = shared_from_this();
  executor_.post([self, task = std::move(task), completion = std::move(completion)] {
    task([poster = self->poster_, completion](Result<T> result) {
      poster->post([completion, result = std::move(result)]() mutable {
        if (completion) completion(std::move(result));
      });
    });
  });
}

void APIClient::devSignIn(std::string email, DeviceInfo device, Completion<Tokens> completion) {
  Json body = Json::object();
  body["email"] = std::move(email);
  body["device"] = device.toJson();
  // The task holds the client strongly, so the operation can finish after the owners have let go.
  auto self = shared_from_this();
  run<Tokens>([self, body](Completion<Tokens> done) { self->signIn("/v1/auth/dev", body, done); },
              std::move(completion));
}

void APIClient::appleSignIn(std::string identityToken, std::string nonce, DeviceInfo device,
                            Completion<Tokens> completion) {
  Json body = Json::object();
  body["identityToken"] = std::move(identityToken);
  body["nonce"] = std::move(nonce);
  body["device"] = device.toJson();
  auto self = shared_from_this();
  run<Tokens>([self, body](Completion<Tokens> done) { self->signIn("/v1/auth/apple", body, done); },
              std::move(completion));
}

void APIClient::refresh(Completion<Tokens> completion) {
  auto self = shared_from_this();
  run<Tokens>([self](Completion<Tokens> done) { self->refreshHere(std::move(done)); },
              std::move(completion));
}

void APIClient::validAccessToken(Completion<std::string> completion) {
  auto self = shared_from_this();
  run<std::string>(
      [self](Completion<std::string> done) { self->validAccessTokenHere(std::move(done)); },
      std::move(completion));
}

void APIClient::signOut(std::function<void()> completion) {
  auto self = shared_from_this();
  run<void>(
      [self](Completion<void> done) {
        auto stored = self->tokens_->load();
        if (!stored || !*stored) {
          (void)self->tokens_->save(std::nullopt);
          return done({});
        }
        self->removeDeviceHere((*stored)->deviceId, [self, done](Result<void>) {
          (void)self->tokens_->save(std::nullopt);
          done({});
        });
      },
      [completion = std::move(completion)](Result<void>) {
        if (completion) completion();
      });
}

void APIClient::forgetTokens() {
  // On the executor: clearing waits on the store as saving does, and later operations, queued
  // behind it, find the tokens gone.
  auto self = shared_from_this();
  executor_.post([self] { (void)self->tokens_->save(std::nullopt); });
}

void APIClient::devices(Completion<std::vector<AccountDevice>> completion) {
  auto self = shared_from_this();
  run<std::vector<AccountDevice>>(
      [self](Completion<std::vector<AccountDevice>> done) {
        self->authorized("GET", "/v1/devices", [done](Result<std::string> body) {
          if (!body) return done(std::unexpected(body.error()));
          auto devices = decodeDevices(*body);
          // The reply had a good status but the wrong shape, which callers see as a server error
          // and not as a transport one.
          if (!devices) return done(std::unexpected(badResponse()));
          done(std::move(*devices));
        });
      },
      std::move(completion));
}

void APIClient::removeDevice(std::string id, Completion<void> completion) {
  auto self = shared_from_this();
  run<void>([self, id = std::move(id)](Completion<void> done) { self->removeDeviceHere(id, done); },
            std::move(completion));
}

void APIClient::iceServers(Completion<std::vector<IceServer>> completion) {
  auto self = shared_from_this();
  run<std::vector<IceServer>>(
      [self](Completion<std::vector<IceServer>> done) {
        self->authorized("GET", "/v1/ice", [done](Result<std::string> body) {
          if (!body) return done(std::unexpected(body.error()));
          auto servers = decodeIceServers(*body);
          if (!servers) return done(std::unexpected(badResponse()));
          done(std::move(*servers));
        });
      },
      std::move(completion));
}

void APIClient::deleteAccount(Completion<void> completion) {
  auto self = shared_from_this();
  run<void>(
      [self](Completion<void> done) {
        self->authorized("DELETE", "/v1/account", [self, done](Result<std::string> body) {
          if (!body) return done(std::unexpected(body.error()));
          (void)self->tokens_->save(std::nullopt);
          done({});
        });
      },
      std::move(completion));
}

// Shared by removeDevice() and signOut(). Success does not clear the stored tokens, even if `id`
// is this device; signOut() does that itself.
void APIClient::removeDeviceHere(const std::string& id, Completion<void> done) {
  authorized("DELETE", "/v1/devices/" + percentEncodePath(id), [done](Result<std::string> body) {
    if (!body) return done(std::unexpected(body.error()));
    done({});
  });
}

void APIClient::signIn(std::string path, Json body, Completion<Tokens> done) {
  auto self = shared_from_this();
  send("POST", path, body, std::nullopt, [self, done](Result<Reply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    if (auto error = checkStatus(reply->body, reply->status)) return done(std::unexpected(*error));
    auto tokens = self->readTokenResponse(reply->body);
    if (!tokens) return done(std::move(tokens));
    if (auto saved = self->tokens_->save(*tokens); !saved) {
      return done(std::unexpected(APIError::notStored(saved.error())));
    }
    done(std::move(tokens));
  });
}

APIClient::Result<Tokens> APIClient::readTokenResponse(const std::string& body) {
  auto json = JsonCoding::parse(body);
  if (!json || !json->is_object()) return std::unexpected(badResponse());
  auto accountId = JsonCoding::string(*json, "accountId");
  auto deviceId = JsonCoding::string(*json, "deviceId");
  auto accessToken = JsonCoding::string(*json, "accessToken");
  auto refreshToken = JsonCoding::string(*json, "refreshToken");
  if (!accountId || !deviceId || !accessToken || !refreshToken) {
    return std::unexpected(badResponse());
  }
  Tokens tokens{*accessToken, *refreshToken, *accountId, *deviceId, std::nullopt};
  if (const Json* expiresIn = JsonCoding::optionalMember(*json, "expiresIn")) {
    auto seconds = JsonCoding::asNumber(*expiresIn, "expiresIn");
    if (!seconds) return std::unexpected(badResponse());
    // A lifetime from the server may be absurd; it is clamped, never overflowed.
    tokens.expiresAt = wallTimeAfter(poster_->wallNow(), *seconds);
  }
  return tokens;
}

void APIClient::refreshHere(Completion<Tokens> done) {
  // A refresh is already running: join it and share its result, so that several requests hitting
  // 401 together cause one refresh.
  if (refreshWaiters_) {
    refreshWaiters_->push_back(std::move(done));
    return;
  }
  // The list must exist before performRefresh() starts, since with no stored tokens that calls
  // back at once and the callback empties the list.
  refreshWaiters_.emplace();
  refreshWaiters_->push_back(std::move(done));
  auto self = shared_from_this();
  performRefresh([self](Result<Tokens> result) {
    // The list is taken out and reset before anyone is called. A waiter that asks for another
    // refresh then starts a new one instead of growing the vector being walked.
    auto waiters = std::move(*self->refreshWaiters_);
    self->refreshWaiters_.reset();
    for (auto& waiter : waiters) waiter(result);
  });
}

void APIClient::performRefresh(Completion<Tokens> done) {
  auto stored = tokens_->load();
  if (!stored) return done(std::unexpected(APIError::transport(kKeychainUnavailable)));
  if (!*stored) return done(std::unexpected(APIError::unauthorized()));
  Json body{{"refreshToken", (*stored)->refreshToken}};
  auto self = shared_from_this();
  send("POST", "/v1/auth/refresh", body, std::nullopt, [self, done](Result<Reply> reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    if (reply->status == 401) {
      (void)self->tokens_->save(std::nullopt);
      return done(std::unexpected(APIError::unauthorized()));
    }
    if (auto error = checkStatus(reply->body, reply->status)) return done(std::unexpected(*error));
    auto tokens = self->readTokenResponse(reply->body);
    // The refreshed tokens serve this run even when the store keeps the old ones.
    if (tokens) (void)self->tokens_->save(*tokens);
    done(std::move(tokens));
  });
}

void APIClient::validAccessTokenHere(Completion<std::string> done) {
  auto stored = tokens_->load();
  if (!stored) return done(std::unexpected(APIError::transport(kKeychainUnavailable)));
  if (!*stored) return done(std::unexpected(APIError::unauthorized()));
  const Tokens& tokens = **stored;
  // An expiry already in the past gives a negative difference and so also leads to a refresh.
  // Tokens without an expiry skip this test.
  if (tokens.expiresAt && *tokens.expiresAt - poster_->wallNow() < kRefreshMargin) {
    return refreshHere([done](Result<Tokens> refreshed) {
      if (!refreshed) return done(std::unexpected(refreshed.error()));
      done(refreshed->accessToken);
    });
  }
  done(tokens.accessToken);
}

// Sends a request without a body and yields the text of a 2xx reply. At most two sends are made:
// the first with the current token, the second only after a 401 and a successful refresh.
void APIClient::authorized(std::string method, std::string path, Completion<std::string> done) {
  auto self = shared_from_this();
  validAccessTokenHere([self, method, path, done](Result<std::string> token) {
    if (!token) return done(std::unexpected(token.error()));
    self->send(method, path, std::nullopt, *token, [self, method, path, done](Result<Reply> first) {
      if (!first) return done(std::unexpected(first.error()));
      if (first->status != 401) {
        if (auto error = checkStatus(first->body, first->status)) {
          return done(std::unexpected(*error));
        }
        return done(std::move(first->body));
      }
      // The server's 401 outranks the stored expiry, so this refreshes even a token that still
      // looked valid.
      self->refreshHere([self, method, path, done](Result<Tokens> refreshed) {
        if (!refreshed) return done(std::unexpected(refreshed.error()));
        self->send(method, path, std::nullopt, refreshed->accessToken,
                   [done](Result<Reply> second) {
                     if (!second) return done(std::unexpected(second.error()));
                     // A second 401 is not retried; checkStatus() turns it into `unauthorized`.
                     if (auto error = checkStatus(second->body, second->status)) {
                       return done(std::unexpected(*error));
                     }
                     done(std::move(second->body));
                   });
      });
    });
  });
}

// Fails only when the transfer itself fails. A 404 or 500 arrives as an ordinary Reply, and the
// callers judge its status.
void APIClient::send(const std::string& method, const std::string& path,
                     const std::optional<Json>& body, const std::optional<std::string>& bearer,
                     Completion<Reply> done) {
  HttpRequest request;
  request.method = method;
  request.url = config_.url(path);
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = JsonCoding::dump(*body);
  }
  auto self = shared_from_this();
  session_->perform(std::move(request), [self, done](HttpResult result) {
    // The session answers on the network thread; the continuation may wait on the token store and
    // touches refreshWaiters_, so it is moved to the executor.
    self->executor_.post([done, result = std::move(result)] {
      if (!result) return done(std::unexpected(APIError::transport(result.error().message)));
      done(Reply{result->status, std::move(result->body)});
    });
  });
}

}  // namespace ombrel
