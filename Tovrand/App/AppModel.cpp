/*
 * Builds the host's services in dependency order, connects them with callbacks and turns their
 * events into published state. A frame from signaling enters at handleFrame, which gives a
 * pair_request to the pairing controller as it came and opens anything else with the sealer before
 * the host service sees it. Outgoing messages leave sealed through sendPeerMessage, or as they are
 * through sendRaw. Changes after construction go through assign, which also bumps the change
 * counter. updateKeepAwake recomputes its answer from the phase, the pause and the signaling
 * state, so it has to run after a change that could alter it.
 */
#include "Tovrand/App/AppModel.h"

#include <utility>

#include "TovrandKit/Stores/KeychainTokenStore.h"

namespace ombrel {

std::shared_ptr<AppModel> AppModel::create(Dependencies dependencies, KeychainStartup keychain) {
  // The constructor is private, so make_shared cannot reach it. wire() waits until the shared
  // pointer exists because weak_from_this() yields an empty pointer during construction, and
  // callbacks made from it would never do anything.
  std::shared_ptr<AppModel> model(new AppModel(std::move(dependencies), std::move(keychain)));
  model->wire();
  return model;
}

AppModel::AppModel(Dependencies dependencies, KeychainStartup keychain)
    : deps_(std::move(dependencies)), queue_(*deps_.queue) {
  auto& settings = *deps_.settings;
  paused_.set(settings.paused());
  launchAtLogin_.set(deps_.loginItem->isEnabled());
  screenRecordingGranted_.set(deps_.permissions->screenRecordingGranted());
  accessibilityGranted_.set(deps_.permissions->accessibilityGranted());
  macName_ = deps_.macName();
  if (macName_.empty()) macName_ = "Mac";
  config_ = ServerConfig::fromSettings(settings);
  lock_ = std::make_unique<LockMonitor>(deps_.lockSignals());
  tokens_ = std::make_shared<KeychainTokenStore>(deps_.tokenService, keychain.secrets);
  peers_ = deps_.pairedPeers;
  keepAwake_ = std::make_unique<KeepAwake>(std::move(deps_.sleepBlocker));
  // A keychain that cannot hold the identity leaves this run with one that lives in memory.
  auto& loaded = keychain.identity;
  if (loaded) {
    identity_ = std::move(*loaded);
  } else {
    identity_ = DeviceIdentity::makeEphemeral().value();
    startupMessage_ = "Couldn’t save this Mac’s identity in the Keychain (" +
                      loaded.error().text() + "). Pairings won’t survive a restart.";
  }
  stayAwake_.set(settings.boolean(UserSettings::kStayAwake).value_or(true));
  // From here the order matters: the client needs config_ and tokens_, the sealer and the pairing
  // controller need identity_, and the host factory needs api_ and lock_.
  api_ = APIClient::create(config_, tokens_, deps_.http, queue_);
  sealer_.emplace(*identity_, [&queue = queue_] { return queue.wallNow(); });
  HostOptions hostOptions;
  hostOptions.iceLoopbackOnly = settings.boolean(UserSettings::kIceLoopbackOnly).value_or(false);
  host_ = deps_.makeHost(api_, *lock_, hostOptions);
  pairing_ = PairingController::create(queue_, *identity_, macName_, deps_.approvalPrompt);
  pairedPeers_.set(peers_->all());
  // A keychain that cannot be read counts as signed in; tokens of another identity do not,
  // and stay where they are.
  const auto& stored = keychain.tokens;
  // The failed read has to be tested first, as it has no value to look into. A read that succeeds
  // but finds no tokens gives false, so that launch starts signed out.
  bool ready = !stored || (*stored && (*stored)->deviceId == identity_->id());
  phase_.set(ready ? Phase::ready : Phase::signedOut);
  errorMessage_.set(startupMessage_);
}

// The host service and the pairing controller are shared and may outlive the model, so neither
// keeps a callback the model made. The pairing controller's new sender returns false, the same
// answer sendRaw gives when there is no connection.
AppModel::~AppModel() {
  permissionTimer_.cancel();
  signalingBag_.clear();
  bag_.clear();
  if (signaling_) signaling_->stop();
  if (host_) host_->setSend({});
  if (pairing_) {
    pairing_->sendRaw = [](const std::string&, const std::string&, const Bytes&) { return false; };
    pairing_->onPaired = [](const PairedPeer&) {};
  }
}

// The model owns the services that store these callbacks, so a strong pointer in them would form a
// cycle and the model would never be destroyed.
void AppModel::wire() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  host_->setSend([weak](const std::string& to, const PeerMessage& message) {
    if (auto self = weak.lock()) self->sendPeerMessage(to, message);
  });
  pairing_->sendRaw = [weak](const std::string& to, const std::string& type, const Bytes& payload) {
    auto self = weak.lock();
    return self && self->sendRaw(to, type, payload);
  };
  pairing_->onPaired = [weak](const PairedPeer& peer) {
    if (auto self = weak.lock()) self->storePaired(peer);
  };
  auto reannounce = [weak] {
    if (auto self = weak.lock()) self->announce();
  };
  bag_.push_back(host_->observe(reannounce));
  bag_.push_back(pairing_->link().subscribe([reannounce](const auto&) { reannounce(); }));
  bag_.push_back(pairing_->expiresAt().subscribe([reannounce](const auto&) { reannounce(); }));
  bag_.push_back(pairing_->lastPaired().subscribe([reannounce](const auto&) { reannounce(); }));
  schedulePermissionPoll();
  // Comes last because frames may arrive once the connection starts, and handling them needs the
  // callbacks set above.
  if (phase_.value() == Phase::ready && !paused_.value()) startSignaling();
}

void AppModel::schedulePermissionPoll() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  permissionTimer_ = queue_.postAfter(kPermissionPollInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->refreshPermissions();
    self->schedulePermissionPoll();
  });
}

void AppModel::startSignaling() {
  queue_.assertMainThread();
  // Drops any current connection first, so a second call leaves one connection and not two.
  stopSignaling();
  auto signaling =
      deps_.jitter
          ? CloudSignaling::create(api_, config_, identity_->id(), deps_.http, queue_, deps_.jitter)
          : CloudSignaling::create(api_, config_, identity_->id(), deps_.http, queue_);
  std::weak_ptr<AppModel> weak = weak_from_this();
  // Error frames from the server are ignored: onPeerError stays unset.
  signaling->onMessage = [weak](const std::string& from, const std::string& type,
                                const Bytes& payload) {
    if (auto self = weak.lock()) self->handleFrame(from, type, payload);
  };
  signalingBag_.push_back(signaling->state().subscribe([weak](SignalingState state) {
    if (auto self = weak.lock()) self->signalingStateChanged(state);
  }));
  signalingBag_.push_back(
      signaling->online().subscribe([weak](const std::set<std::string>& online) {
        if (auto self = weak.lock()) self->assign(self->onlineDevices_, online);
      }));
  // Published values do not arrive at subscription here: take the current ones as if they had.
  signalingStateChanged(signaling->state().value());
  assign(onlineDevices_, signaling->online().value());
  // Stored before start(), so that a reply sent while starting already finds signaling_ set. The
  // callbacks above are in place by then too, so an early frame is not missed.
  signaling_ = std::move(signaling);
  signaling_->start();
}

// On signedOut the connection object stays in signaling_ until the next start or stop; that is why
// sendRaw checks the state as well as the pointer.
void AppModel::signalingStateChanged(SignalingState state) {
  assign(signalingState_, state);
  if (state == SignalingState::signedOut) {
    host_->endSession(EndReason::hostQuit);
    assign(phase_, Phase::signedOut);
    assign(errorMessage_,
           std::optional<std::string>("This Mac was signed out. Sign in again to go online."));
    // No phone can answer a code while signed out.
    pairing_->cancel();
  }
  updateKeepAwake();
}

// Subscriptions go first, so states the connection publishes while stopping do not reach
// signalingStateChanged. signOut and setPaused therefore set signalingState_ themselves.
void AppModel::stopSignaling() {
  signalingBag_.clear();
  if (signaling_) signaling_->stop();
  signaling_.reset();
}

void AppModel::handleFrame(const std::string& from, const std::string& type, const Bytes& payload) {
  // Checked before the peer lookup because a device asking to pair may not be among the stored
  // peers yet and would be dropped below.
  if (type == "pair_request") {
    pairing_->handle(from, payload);
    return;
  }
  auto peer = peers_->peer(from);
  if (!peer) return;
  auto opened = sealer_->open(payload, from, *peers_);
  if (!opened) {
    log_.notice("dropped " + type + " from " + from + ": " + std::string(toString(opened.error())));
    return;
  }
  host_->handle(*opened, *peer);
}

// The host service gets no sign of a message that could not be sealed or had no connection to go
// through; it is just dropped.
void AppModel::sendPeerMessage(const std::string& to, const PeerMessage& message) {
  auto sealed = sealer_->seal(message, to);
  if (!sealed || !signaling_) return;
  signaling_->send(to, std::string(message.wireType()), *sealed);
}

bool AppModel::sendRaw(const std::string& to, const std::string& type, const Bytes& payload) {
  // A connection the server signed out has stopped for good: its outbox is never sent.
  if (!signaling_ || signalingState_.value() == SignalingState::signedOut) return false;
  signaling_->send(to, type, payload);
  return true;
}

void AppModel::storePaired(const PairedPeer& peer) {
  peers_->upsert(peer);
  assign(pairedPeers_, peers_->all());
}

void AppModel::signInWithApple(AppleCredential credential) {
  assign(busy_, true);
  assign(errorMessage_, std::optional<std::string>());
  std::weak_ptr<AppModel> weak = weak_from_this();
  api_->appleSignIn(
      std::move(credential.identityToken), std::move(credential.nonce),
      identity_->deviceInfo(macName_, DeviceKind::mac), [weak](APIClient::Result<Tokens> result) {
        auto self = weak.lock();
        if (!self) return;
        if (result) {
          // The phase is set before connecting because startSignaling runs updateKeepAwake, which
          // reads it. While paused, the model becomes ready without a connection, and
          // setPaused(false) opens one later.
          self->assign(self->phase_, Phase::ready);
          if (!self->paused_.value()) self->startSignaling();
        } else {
          self->assign(self->errorMessage_, std::optional<std::string>(errorText(result.error())));
        }
        self->assign(self->busy_, false);
      });
}

void AppModel::signOut() {
  // Ends the session while signaling_ is still set, since sendPeerMessage drops whatever the host
  // service sends after stopSignaling.
  host_->endSession(EndReason::hostQuit);
  stopSignaling();
  // Best effort on the server; nothing comes back to report.
  api_->signOut([] {});
  assign(phase_, Phase::signedOut);
  assign(signalingState_, SignalingState::offline);
  // No phone can answer a code while signed out.
  pairing_->cancel();
  updateKeepAwake();
}

void AppModel::setPaused(bool flag) {
  // Setting the same value again must not reach startSignaling, which would drop and rebuild a
  // working connection.
  if (flag == paused_.value()) return;
  assign(paused_, flag);
  deps_.settings->setPaused(flag);
  if (!flag) {
    if (phase_.value() == Phase::ready) startSignaling();
  } else {
    host_->endSession(EndReason::userEnded);
    pairing_->cancel();
    stopSignaling();
    assign(signalingState_, SignalingState::offline);
    assign(onlineDevices_, std::set<std::string>());
  }
  updateKeepAwake();
}

void AppModel::setStayAwake(bool flag) {
  assign(stayAwake_, flag);
  deps_.settings->setStayAwake(flag);
  updateKeepAwake();
}

void AppModel::updateKeepAwake() {
  // Being offline or connecting does not switch this off: with stay-awake on, the phase ready and
  // no pause, offline still gives true, so a lost connection alone does not let the display sleep.
  bool wanted = stayAwake_.value() && phase_.value() == Phase::ready && !paused_.value() &&
                signalingState_.value() != SignalingState::signedOut;
  keepAwake_->setActive(wanted);
}

void AppModel::setLaunchAtLogin(bool flag) {
  auto changed = deps_.loginItem->setEnabled(flag);
  if (!changed) {
    assign(errorMessage_, std::optional<std::string>("Couldn’t change Launch at Login: " +
                                                     changed.error().description));
  }
  // The switch follows the real state, so it snaps back after a failure.
  assign(launchAtLogin_, deps_.loginItem->isEnabled());
}

void AppModel::setErrorMessage(std::optional<std::string> message) {
  assign(errorMessage_, std::move(message));
}

void AppModel::refreshPermissions() {
  bool screen = deps_.permissions->screenRecordingGranted();
  bool input = deps_.permissions->accessibilityGranted();
  // assign bumps the change counter even for an equal value, so without the comparison each
  // two-second poll would refresh the views.
  if (screen != screenRecordingGranted_.value()) assign(screenRecordingGranted_, screen);
  if (input != accessibilityGranted_.value()) assign(accessibilityGranted_, input);
}

bool AppModel::sessionIsWith(std::string_view deviceId) const {
  auto peer = host_->connectedPeer();
  return peer && peer->deviceId == deviceId;
}

// The server is asked first, and local data changes only on success. When given, done runs on
// success and failure alike, even if the model is gone by then, and after the local list is
// updated.
void AppModel::removeAccountDevice(std::string id,
                                   std::function<void(std::expected<void, APIError>)> done) {
  std::weak_ptr<AppModel> weak = weak_from_this();
  api_->removeDevice(id, [weak, id, done = std::move(done)](APIClient::Result<void> result) {
    auto self = weak.lock();
    if (self && result) {
      if (self->sessionIsWith(id)) self->host_->endSession(EndReason::userEnded);
      self->peers_->remove(id);
      self->assign(self->pairedPeers_, self->peers_->all());
    }
    if (done) done(std::move(result));
  });
}

void AppModel::removePairedPeer(const PairedPeer& peer) {
  // Views pass an element of pairedPeers, which the assignment below replaces.
  const std::string id = peer.deviceId;
  if (sessionIsWith(id)) host_->endSession(EndReason::userEnded);
  peers_->remove(id);
  assign(pairedPeers_, peers_->all());
  // Nothing is shown or retried when the account keeps the device.
  api_->removeDevice(id, [log = log_](APIClient::Result<void> result) {
    if (!result) log.error("remove device failed: " + toString(result.error()));
  });
}

std::string AppModel::statusTitle() const {
  AppStatus::Inputs inputs;
  if (auto peer = host_->connectedPeer()) inputs.connectedPeerName = peer->name;
  inputs.peerState = host_->peerState();
  inputs.phase = phase_.value();
  inputs.signalingState = signalingState_.value();
  inputs.paused = paused_.value();
  return AppStatus::statusTitle(inputs);
}

bool AppModel::needsAttention() const {
  return AppStatus::needsAttention(phase_.value(), screenRecordingGranted_.value(),
                                   accessibilityGranted_.value());
}

}  // namespace ombrel
