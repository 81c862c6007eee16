// Small helpers shared by the cloud integration tests: signing a device in by hand and a socket
// client that collects what the service sends, driven by a ManualMainQueue.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "CloudProcess.h"
#include "TovrandKit/Cloud/WebSocketTask.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/SignIn/AppleWebSignIn.h"

namespace ombrel::test {

struct SignedIn {
  std::string accountId;
  std::string deviceId;
  std::string accessToken;
  std::string refreshToken;
};

std::string signInBody(const std::string& email, const std::string& deviceId,
                       const std::string& kind = "phone", char keyFill = 'k');
// Asserts success (throws on failure).
SignedIn signIn(const CloudProcess& cloud, const std::string& email, const std::string& deviceId,
                const std::string& kind = "phone");

// An identity token for `email` from the service's developer issuer that echoes `nonceDigest`;
// throws when there is none.
std::string devIdentityToken(const CloudProcess& cloud, const std::string& email,
                             const std::string& nonceDigest);
// A token bound to a fresh nonce, and that nonce, as a phone's sign-in brings back.
AppleCredential devCredential(const CloudProcess& cloud, const std::string& email);

// For what changes off the queue, such as the service's own counts that a blocking request reads:
// waitUntil() alone asks again only when a task arrives. Runs the queue and asks `done` again
// every few milliseconds until it holds or `timeout` passes.
bool eventually(ManualMainQueue& queue, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

class SocketClient {
 public:
  SocketClient(ManualMainQueue& queue, std::shared_ptr<HttpSession> session)
      : queue_(queue), session_(std::move(session)) {}
  ~SocketClient() { close(1000); }

  void open(const std::string& baseURL, const std::string& deviceId,
            const std::optional<std::string>& token);
  // The next message, parsed; a null Json when none came in time or the socket ended.
  Json next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the socket to end; returns whether it did.
  bool waitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void send(const std::string& text);
  void close(std::uint16_t code);
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] WebSocketTask& task() { return *task_; }

 private:
  void receiveLoop();
  ManualMainQueue& queue_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<WebSocketTask> task_;
  std::deque<std::string> received_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool ended_ = false;
};

}  // namespace ombrel::test
