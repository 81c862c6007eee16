/*
 * Runs one signaling socket at a time on the main thread and replaces it when it fails. start()
 * leads through connect() to an access token, a socket, a receive loop and a keep-alive timer; the
 * state turns online only when a presence snapshot arrives, which also flushes the outbox. Failed
 * receives, sends and pings meet in closeStep(), which chooses between reconnecting, refreshing
 * the token and stopping. Callbacks carry the generation they were made for, and reset() raises
 * it, so answers from a replaced socket are ignored, except that a late send confirmation still
 * removes its frame from the outbox.
 */
#include "TovrandKit/CloudSignaling/CloudSignaling.h"

#include <algorithm>
#include <random>

#include "TovrandKit/Protocol/IncomingFrame.h"
#include "TovrandKit/Protocol/OutgoingEnvelope.h"

namespace ombrel {

CloudSignaling::JitterSource CloudSignaling::systemJitter() {
  return [] {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    // The distribution excludes its upper bound, so the bound is the next double after 1.0, which
    // lets 1.0 itself be drawn.
    return std::uniform_real_distribution<double>(0.0, std::nextafter(1.0, 2.0))(engine);
  };
}

std::shared_ptr<CloudSignaling> CloudSignaling::create(std::shared_ptr<APIClient> api,
                                                       ServerConfig config, std::string deviceId,
                                                       std::shared_ptr<HttpSession> session,
                                                       MainQueue& queue, JitterSource jitter) {
  // The constructor is private, out of reach of make_shared. The object must be owned by a
  // shared_ptr, since its callbacks rely on weak_from_this().
  return std::shared_ptr<CloudSignaling>(new CloudSignaling(std::move(api), std::move(config),
                                                            std::move(deviceId), std::move(session),
                                                            queue, std::move(jitter)));
}

CloudSignaling::CloudSignaling(std::shared_ptr<APIClient> api, ServerConfig config,
                               std::string deviceId, std::shared_ptr<HttpSession> session,
                               MainQueue& queue, JitterSource jitter)
    : api_(std::move(api)),
      config_(std::move(config)),
      deviceId_(std::move(deviceId)),
      session_(std::move(session)),
      queue_(queue),
      jitter_(std::move(jitter)) {}

CloudSignaling::~CloudSignaling() {
  for (auto& timer : timers_) timer.cancel();
  if (task_) task_->cancel(1001);
}

void CloudSignaling::start() {
  queue_.assertMainThread();
  if (running_) return;
  running_ = true;
  attempt_ = 0;
  reset();
  state_.set(SignalingState::connecting);
  connect(generation_);
}

void CloudSignaling::stop() {
  queue_.assertMainThread();
  // Cleared before reset(), which would otherwise put unconfirmed frames back into the outbox just
  // emptied.
  running_ = false;
  outbox_.clear();
  reset();
  state_.set(SignalingState::offline);
  online_.set({});
}

void CloudSignaling::send(const std::string& to, const std::string& type, const Bytes& payload) {
  queue_.assertMainThread();
  auto encoded = OutgoingEnvelope{to, type, payload}.encode();
  if (!encoded) return;
  Queued frame{std::string(encoded->begin(), encoded->end()), queue_.now(), nextSequence_++};
  if (state_.value() == SignalingState::online && task_) {
    sendText(std::move(frame), generation_);
  } else {
    // Frames are queued even while stopped; they go out after a later start() if the snapshot
    // arrives before they are too old.
    outbox_.push_back(std::move(frame));
  }
}

void CloudSignaling::reset() {
  // Raised before anything is cancelled, so a callback already on its way finds a different
  // generation and does nothing.
  ++generation_;
  for (auto& timer : timers_) timer.cancel();
  timers_.clear();
  if (task_) {
    task_->cancel(1001);
    task_.reset();
  }
  // The cancelled socket reports nothing more, so frames it had not confirmed go back to the
  // outbox as failed sends do.
  auto unconfirmed = std::move(unconfirmed_);
  unconfirmed_.clear();
  if (!running_) return;
  for (auto& entry : unconfirmed) requeue(std::move(entry.frame));
}

void CloudSignaling::requeue(Queued frame) {
  // The age starts again here, so a returned frame gets a full kOutboxMaxAge from now. Its
  // sequence is kept and decides its place: with 3 and 7 waiting, a returning 5 goes between them.
  frame.queuedAt = queue_.now();
  auto place = std::upper_bound(
      outbox_.begin(), outbox_.end(), frame.sequence,
      [](std::uint64_t sequence, const Queued& entry) { return sequence < entry.sequence; });
  outbox_.insert(place, std::move(frame));
}

void CloudSignaling::connect(std::uint64_t g) {
  std::weak_ptr<CloudSignaling> weak = weak_from_this();
  api_->validAccessToken([weak, g](APIClient::Result<std::string> token) {
    auto self = weak.lock();
    // A late answer for a connection that was stopped or replaced changes nothing.
    if (!self || g != self->generation_ || !self->running_) return;
    if (!token) {
      // Only a refusal of the credentials ends in sign-out; other token failures are retried with
      // backoff.
      if (token.error().isUnauthorized()) return self->signOutStep();
      return self->scheduleReconnect();
    }
    WebSocketRequest request;
    request.url = self->config_.webSocketURL(self->deviceId_);
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.handshakeTimeout = kHandshakeTimeout;
    request.maxMessageBytes = kMaxIncomingBytes;
    self->task_ = self->session_->webSocketTask(std::move(request), self->queue_);
    self->task_->resume();
    // The callbacks hold the task weakly, so a pending receive or timer does not keep a socket
    // alive once reset() has released it.
    TaskRef task = self->task_;
    self->receiveLoop(task, g);
    self->scheduleKeepAlive(task, g);
  });
}

void CloudSignaling::receiveLoop(const TaskRef& task, std::uint64_t g) {
  auto t = task.lock();
  if (!t) return;
  std::weak_ptr<CloudSignaling> weak = weak_from_this();
  t->receive([weak, task, g](std::expected<WebSocketMessage, TransportError> result) {
    auto self = weak.lock();
    if (!self || g != self->generation_) return;
    if (!result) return self->closeStep(task, g);
    // The next receive is registered before the message is handled. If a handler calls stop(), the
    // generation changes and that waiting receive is ignored when it completes.
    self->receiveLoop(task, g);
    self->handle(*result);
  });
}

void CloudSignaling::handle(const WebSocketMessage& message) {
  // Oversized messages are dropped like undecodable ones.
  if (message.bytes.size() > kMaxIncomingBytes) return;
  auto frame = IncomingFrame::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(message.bytes.data()), message.bytes.size()));
  if (!frame) return;
  if (auto* m = frame->as<IncomingFrame::Message>()) {
    if (onMessage) onMessage(m->from, m->type, m->payload);
  } else if (auto* snapshot = frame->as<IncomingFrame::PresenceSnapshot>()) {
    online_.set(std::set<std::string>(snapshot->online.begin(), snapshot->online.end()));
    state_.set(SignalingState::online);
    // The backoff starts over only at the snapshot, not when the socket opens, so a server that
    // accepts connections and drops them early still meets growing delays.
    attempt_ = 0;
    flushOutbox();
  } else if (auto* presence = frame->as<IncomingFrame::Presence>()) {
    auto ids = online_.value();
    if (presence->online) {
      ids.insert(presence->deviceId);
    } else {
      ids.erase(presence->deviceId);
    }
    online_.set(std::move(ids));
  } else if (auto* error = frame->as<IncomingFrame::Error>()) {
    if (onPeerError) onPeerError(error->code);
  }
}

void CloudSignaling::sendText(Queued frame, std::uint64_t g) {
  if (!task_) return;
  TaskRef task = task_;
  std::weak_ptr<CloudSignaling> weak = weak_from_this();
  // Copied out first, because the frame is moved into unconfirmed_ below while the completion
  // still needs its number.
  auto sequence = frame.sequence;
  task_->send(frame.text, [weak, task, g, sequence](std::optional<TransportError> error) {
    if (auto self = weak.lock()) self->sendCompleted(sequence, g, task, error);
  });
  // Recording the frame after send() is in time, because completions are posted to the main queue
  // and cannot run before this method returns.
  unconfirmed_.push_back(Unconfirmed{std::move(frame), g});
}

void CloudSignaling::sendCompleted(std::uint64_t sequence, std::uint64_t g, const TaskRef& task,
                                   const std::optional<TransportError>& error) {
  // Both numbers must match: after a reconnect the same frame may be in flight again under a newer
  // generation, and an old socket's answer must not settle that entry.
  auto pending = std::find_if(unconfirmed_.begin(), unconfirmed_.end(), [&](const Unconfirmed& u) {
    return u.frame.sequence == sequence && u.generation == g;
  });
  if (pending == unconfirmed_.end()) {
    // A reset put it back in the outbox before this arrived; written after all, it stays sent.
    if (!error) std::erase_if(outbox_, [&](const Queued& q) { return q.sequence == sequence; });
    return;
  }
  auto frame = std::move(pending->frame);
  unconfirmed_.erase(pending);
  if (!error || !running_) return;
  // Already taken out of unconfirmed_, this frame would be missed by the reset() inside
  // closeStep(), so it is returned here. The others follow there, and the sequence numbers restore
  // their order.
  requeue(std::move(frame));
  closeStep(task, g);
}

void CloudSignaling::flushOutbox() {
  if (!task_) return;
  auto now = queue_.now();
  std::vector<Queued> kept;
  for (auto& entry : outbox_) {
    // The comparison is strict, so a frame that has waited exactly 30 seconds is dropped,
    // silently.
    if (now - entry.queuedAt < kOutboxMaxAge) kept.push_back(std::move(entry));
  }
  outbox_.clear();
  for (auto& entry : kept) sendText(std::move(entry), generation_);
}

void CloudSignaling::scheduleKeepAlive(const TaskRef& task, std::uint64_t g) {
  std::weak_ptr<CloudSignaling> weak = weak_from_this();
  // Each firing pings and then arms the next one, so the first ping comes 25 seconds after
  // connecting. The chain ends at the first firing that sees a new generation.
  timers_.push_back(queue_.postAfter(kKeepAliveInterval, [weak, task, g] {
    auto self = weak.lock();
    if (!self || g != self->generation_) return;
    self->ping(task, g);
    self->scheduleKeepAlive(task, g);
  }));
}

void CloudSignaling::ping(const TaskRef& task, std::uint64_t g) {
  auto t = task.lock();
  if (!t) return;
  std::weak_ptr<CloudSignaling> weak = weak_from_this();
  // Armed before the ping so that the pong's completion can capture and cancel it. Should both the
  // watchdog and a ping error report, the second finds the generation changed and closeStep()
  // returns at once.
  auto watchdog = queue_.postAfter(kPongTimeout, [weak, task, g] {
    if (auto self = weak.lock()) self->closeStep(task, g);
  });
  timers_.push_back(watchdog);
  t->sendPing([weak, task, g, watchdog](std::optional<TransportError> error) {
    watchdog.cancel();
    if (!error) return;
    if (auto self = weak.lock()) self->closeStep(task, g);
  });
  // Fired and cancelled timers need not be kept; only the latest keep-alive and watchdog matter.
  if (timers_.size() > 8) timers_.erase(timers_.begin(), timers_.end() - 4);
}

void CloudSignaling::closeStep(const TaskRef& task, std::uint64_t g) {
  // One broken socket can fail its receive, its sends and its ping together; the first report
  // resets and the rest stop here, so only one reconnect is scheduled.
  if (g != generation_ || !running_) return;
  std::optional<std::uint16_t> code;
  std::optional<int> status;
  // Read before reset(), which releases the task and leaves this weak reference with nothing to
  // lock.
  if (auto t = task.lock()) {
    code = t->closeCode();
    status = t->httpStatus();
  }
  reset();
  // The peer's close code is tested before the handshake status. A socket that had opened reports
  // 101, so without one of these two codes it falls through to the final branch and reconnects.
  if (code == 4401) {
    signOutStep();
  } else if (code == 4000) {
    running_ = false;
    state_.set(SignalingState::offline);
  } else if (!status) {
    scheduleReconnect();
  } else if (*status == 401) {
    state_.set(SignalingState::connecting);
    // Taken after reset(): if the socket belonged to generation 4, the refresh must be tied to 5,
    // or its own answer would look stale.
    auto current = generation_;
    std::weak_ptr<CloudSignaling> weak = weak_from_this();
    api_->refresh([weak, current](APIClient::Result<Tokens> refreshed) {
      auto self = weak.lock();
      if (!self || current != self->generation_ || !self->running_) return;
      if (refreshed) return self->connectAfresh();
      if (refreshed.error().isUnauthorized()) return self->signOutStep();
      self->scheduleReconnect();
    });
  } else if (*status == 403) {
    signOutStep();
  } else {
    scheduleReconnect();
  }
  online_.set({});
}

void CloudSignaling::connectAfresh() {
  reset();
  state_.set(SignalingState::connecting);
  connect(generation_);
}

void CloudSignaling::scheduleReconnect() {
  if (!running_) return;
  state_.set(SignalingState::connecting);
  // Without a jitter source the full nominal delay is used. The first retry waits 0.25 to 0.5
  // seconds, the second 0.5 to 1.
  auto delay = backoff_.delayDuration(attempt_, jitter_ ? jitter_() : 1.0);
  ++attempt_;
  auto g = generation_;
  std::weak_ptr<CloudSignaling> weak = weak_from_this();
  timers_.push_back(queue_.postAfter(delay, [weak, g] {
    auto self = weak.lock();
    if (!self || g != self->generation_ || !self->running_) return;
    self->connectAfresh();
  }));
}

void CloudSignaling::signOutStep() {
  // As in stop(), this comes before reset() so that unconfirmed frames are discarded rather than
  // queued again.
  running_ = false;
  outbox_.clear();
  reset();
  online_.set({});
  state_.set(SignalingState::signedOut);
  // Posted so the tokens are forgotten outside the current callback; the lambda owns the client,
  // so it works even if this object is destroyed first.
  queue_.post([api = api_] { api->forgetTokens(); });
}

}  // namespace ombrel
