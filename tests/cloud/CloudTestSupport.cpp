/*
 * Signs devices in over the service's HTTP endpoints and gives the tests a WebSocket client driven
 * by their own queue. The sign-in helpers throw when the service refuses, so a broken setup stops
 * a test early. In the client, open() creates the task and must come before send(); receiveLoop()
 * then keeps one receive pending and stores each message until next() takes it, oldest first.
 * Messages are collected only while a test waits on the queue.
 */
#include "CloudTestSupport.h"

#include <stdexcept>

#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel::test {

std::string signInBody(const std::string& email, const std::string& deviceId,
                       const std::string& kind, char keyFill) {
  Json body{{"email", email},
            {"device",
             {{"id", deviceId},
              {"name", "Test " + deviceId},
              {"kind", kind},
              {"publicKey", fakePublicKey(keyFill)}}}};
  return body.dump();
}

std::string devIdentityToken(const CloudProcess& cloud, const std::string& email,
                             const std::string& nonceDigest) {
  auto reply =
      cloud.request("POST", "/dev/token", Json{{"email", email}, {"nonce", nonceDigest}}.dump());
  if (!reply || reply->status != 200) throw std::runtime_error("no developer token");
  return Json::parse(reply->body).at("id_token").get<std::string>();
}

AppleCredential devCredential(const CloudProcess& cloud, const std::string& email) {
  // The token carries only the digest; the nonce itself is returned beside it, since the sign-in
  // has to present both.
  auto nonce = SignInNonce::make();
  return {devIdentityToken(cloud, email, SignInNonce::digest(nonce)), nonce};
}

SignedIn signIn(const CloudProcess& cloud, const std::string& email, const std::string& deviceId,
                const std::string& kind) {
  auto reply = cloud.request("POST", "/v1/auth/dev", signInBody(email, deviceId, kind));
  if (!reply || reply->status != 200) throw std::runtime_error("sign-in failed");
  auto json = Json::parse(reply->body);
  // A field missing from the reply reads as null, and converting that to a string throws.
  return SignedIn{json["accountId"], json["deviceId"], json["accessToken"], json["refreshToken"]};
}

bool eventually(ManualMainQueue& queue, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is asked before the deadline, so one that already holds succeeds whatever the
  // timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    queue.waitUntil(done, std::chrono::milliseconds(20));
  }
  return true;
}

void SocketClient::open(const std::string& baseURL, const std::string& deviceId,
                        const std::optional<std::string>& token) {
  WebSocketRequest request;
  auto scheme = baseURL.starts_with("https") ? std::string("wss") : std::string("ws");
  // Everything from the first colon on is kept, so host and port carry over and only the scheme
  // changes.
  request.url = scheme + baseURL.substr(baseURL.find(':')) + "/v1/ws?deviceId=" + deviceId;
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  task_ = session_->webSocketTask(std::move(request), queue_);
  task_->resume();
  receiveLoop();
}

void SocketClient::receiveLoop() {
  // The callback holds a plain `this`. close() resets alive_, so a callback that arrives after it,
  // or after destruction, returns before touching a member.
  std::weak_ptr<bool> alive = alive_;
  task_->receive([this, alive](std::expected<WebSocketMessage, TransportError> message) {
    if (!alive.lock()) return;
    if (!message) {
      ended_ = true;
      return;
    }
    received_.push_back(message->bytes);
    receiveLoop();
  });
}

Json SocketClient::next(std::chrono::milliseconds timeout) {
  // Also wakes when the socket ends, but messages stored before the end are still handed out
  // first.
  queue_.waitUntil([this] { return !received_.empty() || ended_; }, timeout);
  if (received_.empty()) return Json();
  auto text = std::move(received_.front());
  received_.pop_front();
  // Parses without exceptions: malformed text gives a discarded value, which is not null.
  return Json::parse(text, nullptr, false);
}

bool SocketClient::waitEnded(std::chrono::milliseconds timeout) {
  return queue_.waitUntil([this] { return ended_; }, timeout);
}

void SocketClient::send(const std::string& text) {
  task_->send(text, [](std::optional<TransportError>) {});
}

void SocketClient::close(std::uint16_t code) {
  if (task_) task_->cancel(code);
  // Later callbacks are now ignored, so ended_ does not become true through a close made on this
  // side.
  alive_.reset();
}

}  // namespace ombrel::test
