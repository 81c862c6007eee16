// Keeps this host present on the cloud signaling socket: presence of the account's devices,
// relayed frames in and out, keep-alive pings with a pong watchdog, reconnection with backoff,
// a token refresh when the handshake is refused with 401, an outbox while not online, and a
// final stop when the server signs the host out. Created and owned by the app model; all of its
// state lives on the main thread, and every timer runs on the MainQueue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Cloud/ServerConfig.h"
#include "TovrandKit/Cloud/WebSocketTask.h"
#include "TovrandKit/CloudSignaling/Backoff.h"
#include "TovrandKit/CloudSignaling/SignalingState.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandKit/Runtime/Published.h"

namespace ombrel {

class CloudSignaling : public std::enable_shared_from_this<CloudSignaling> {
 public:
  // A uniform draw from [0, 1].
  using JitterSource = std::function<double()>;
  using MessageHandler =
      std::function<void(const std::string& from, const std::string& type, const Bytes& payload)>;

  static constexpr auto kKeepAliveInterval = std::chrono::seconds(25);
  static constexpr auto kPongTimeout = std::chrono::seconds(10);
  static constexpr auto kOutboxMaxAge = std::chrono::seconds(30);
  static constexpr auto kHandshakeTimeout = std::chrono::seconds(60);
  static constexpr std::size_t kMaxIncomingBytes = 1024 * 1024;

  [[nodiscard]] static JitterSource systemJitter();

  static std::shared_ptr<CloudSignaling> create(std::shared_ptr<APIClient> api, ServerConfig config,
                                                std::string deviceId,
                                                std::shared_ptr<HttpSession> session,
                                                MainQueue& queue,
                                                JitterSource jitter = systemJitter());
  ~CloudSignaling();
  CloudSignaling(const CloudSignaling&) = delete;
  CloudSignaling& operator=(const CloudSignaling&) = delete;

  void start();
  void stop();
  void send(const std::string& to, const std::string& type, const Bytes& payload);

  [[nodiscard]] Published<SignalingState>& state() { return state_; }
  [[nodiscard]] Published<std::set<std::string>>& online() { return online_; }

  // Installed by the owner; called on the main thread.
  MessageHandler onMessage;
  std::function<void(const std::string& code)> onPeerError;

  [[nodiscard]] bool running() const { return running_; }
  [[nodiscard]] int attempt() const { return attempt_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::size_t outboxSize() const { return outbox_.size(); }

 private:
  CloudSignaling(std::shared_ptr<APIClient> api, ServerConfig config, std::string deviceId,
                 std::shared_ptr<HttpSession> session, MainQueue& queue, JitterSource jitter);

  struct Queued {
    std::string text;
    MonotonicClock::time_point queuedAt;
    // Order of the first send(): a frame that comes back to the outbox goes back to its place.
    std::uint64_t sequence = 0;
  };
  // A frame handed to the socket of generation `generation`, not yet confirmed written.
  struct Unconfirmed {
    Queued frame;
    std::uint64_t generation;
  };
  using TaskRef = std::weak_ptr<WebSocketTask>;

  void reset();
  void connect(std::uint64_t g);
  void receiveLoop(const TaskRef& task, std::uint64_t g);
  void handle(const WebSocketMessage& message);
  void sendText(Queued frame, std::uint64_t g);
  void sendCompleted(std::uint64_t sequence, std::uint64_t g, const TaskRef& task,
                     const std::optional<TransportError>& error);
  void requeue(Queued frame);
  void flushOutbox();
  void scheduleKeepAlive(const TaskRef& task, std::uint64_t g);
  void ping(const TaskRef& task, std::uint64_t g);
  void closeStep(const TaskRef& task, std::uint64_t g);
  void scheduleReconnect();
  void signOutStep();
  void connectAfresh();

  std::shared_ptr<APIClient> api_;
  ServerConfig config_;
  std::string deviceId_;
  std::shared_ptr<HttpSession> session_;
  MainQueue& queue_;
  JitterSource jitter_;
  Backoff backoff_;

  Published<SignalingState> state_{SignalingState::offline};
  Published<std::set<std::string>> online_;
  std::shared_ptr<WebSocketTask> task_;
  bool running_ = false;
  int attempt_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<TimerHandle> timers_;
  std::vector<Queued> outbox_;
  std::uint64_t nextSequence_ = 0;
  std::vector<Unconfirmed> unconfirmed_;
};

}  // namespace ombrel
