/*
 * Runs at most one remote session at a time, from the accepted request to its end. Signaling
 * messages go through HostPolicy, and its decision starts, feeds, refuses or ends the session.
 * Starting is asynchronous: the ICE servers are fetched first, then the peer connection is built,
 * and whatever the phone sent meanwhile is replayed into it. Channel data then drives the injector
 * or restarts the capture. Each session has a serial number, which late callbacks and timers
 * compare so that they cannot touch a successor, and teardown goes through endSession, except in
 * the destructor.
 */
#include "Tovrand/Host/HostService.h"

#include <algorithm>
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "Tovrand/Host/LoopbackIceServers.h"
#include "TovrandKit/Host/HostPolicy.h"
#include "TovrandKit/Protocol/ChannelCoding.h"

namespace ombrel {

// Subscribing is a second step because weak_from_this yields nothing usable until a shared_ptr
// owns the object, which is not yet so in the constructor.
std::shared_ptr<HostService> HostService::create(MainQueue& queue, APIClient& api,
                                                 LockMonitor& lock, DisplayLayers layers,
                                                 HostServiceOptions options) {
  auto service = std::make_shared<HostService>(CreateKey{}, queue, api, lock, std::move(layers),
                                               std::move(options));
  service->subscribeToLock();
  return service;
}

// The capture and the injector are required and are used without null checks from here on.
// Permission checks given in the options win; the layers' own source only fills the ones left
// empty.
HostService::HostService(CreateKey, MainQueue& queue, APIClient& api, LockMonitor& lock,
                         DisplayLayers layers, HostServiceOptions options)
    : queue_(queue),
      options_(std::move(options)),
      api_(api),
      lock_(lock),
      capture_(std::move(layers.capture)),
      injector_(std::move(layers.injector)) {
  assert(capture_ && injector_);
  if (!options_.captureGranted || !options_.inputGranted) {
    std::shared_ptr<PermissionSource> permissions = std::move(layers.permissions);
    if (!options_.captureGranted) {
      options_.captureGranted = [permissions] { return permissions->screenRecordingGranted(); };
    }
    if (!options_.inputGranted) {
      options_.inputGranted = [permissions] { return permissions->accessibilityGranted(); };
    }
  }
}

HostService::~HostService() {
  timer_.cancel();
  // Nothing the phone pressed may stay down once the service is gone.
  injector_->releaseAll();
  // The callbacks on the connection hold weak pointers that no longer lock at this point, so
  // whatever close() reports does not come back into the dying object.
  if (session_ && session_->rtc) session_->rtc->close();
}

void HostService::subscribeToLock() {
  // Remembered before subscribing, so a report that repeats the current value is dropped and the
  // phone hears only of real changes.
  lastLocked_ = lock_.isLocked().value();
  std::weak_ptr<HostService> weak = weak_from_this();
  lockSubscription_ = lock_.isLocked().subscribe([weak](const bool& locked) {
    auto self = weak.lock();
    if (!self || locked == self->lastLocked_) return;
    self->lastLocked_ = locked;
    self->handleLockChange(locked);
  });
}

bool HostService::permissionsGranted() const {
  return options_.captureGranted() && options_.inputGranted();
}

// Tells a callback whether its session still runs. If session 1 is replaced by session 2, a late
// answer carrying serial 1 fails here although a session exists.
bool HostService::isCurrent(std::uint64_t serial) const {
  return session_ && session_->serial == serial;
}

// Null without a session and also while one still waits for its ICE servers.
std::shared_ptr<PeerSession> HostService::peerSession() const {
  return session_ ? session_->rtc : nullptr;
}

std::shared_ptr<ScreenCapturer> HostService::capturer() const {
  return session_ ? session_->capturer : nullptr;
}

std::optional<std::int64_t> HostService::frameRate() const {
  if (!session_) return std::nullopt;
  return session_->frameRate;
}

// Reduces the current session to what the policy needs and acts on its answer. The permissions are
// asked anew for each message, so a change in them counts from the next message on.
void HostService::handle(const PeerMessage& message, const PairedPeer& from) {
  queue_.assertMainThread();
  std::optional<HostSessionState> state;
  if (session_) {
    state = HostSessionState{session_->id, session_->peer.deviceId,
                             peerState_.value() == PeerState::connecting};
  }
  const auto decision = HostPolicy::decide(message, from.deviceId, state, permissionsGranted());
  std::visit(
      [&]<typename Decision>(const Decision& d) {
        if constexpr (std::is_same_v<Decision, HostDecision::Accept>) {
          startSession(message.sessionId(), from);
        } else if constexpr (std::is_same_v<Decision, HostDecision::AnswerAgain>) {
          // Repeats the acceptance with the current lock state and leaves the running session and
          // its timer alone.
          send(from.deviceId,
               PeerMessage::ConnectAccepted{message.sessionId(), lock_.isLocked().value()});
        } else if constexpr (std::is_same_v<Decision, HostDecision::Deliver>) {
          if (!session_) return;
          if (const auto* offer = message.as<PeerMessage::SdpOffer>()) {
            if (session_->rtc) {
              session_->rtc->handleRemoteSDP(offer->sdp);
            } else {
              // The connection does not exist until the ICE servers are known. A newer offer
              // replaces the parked one, while candidates below are collected in order; setUpPeer
              // replays both.
              session_->pendingOffer = offer->sdp;
            }
          } else if (const auto* ice = message.as<PeerMessage::IceCandidate>()) {
            if (session_->rtc) {
              session_->rtc->addCandidate(ice->candidate);
            } else {
              session_->pendingCandidates.push_back(ice->candidate);
            }
          }
        } else if constexpr (std::is_same_v<Decision, HostDecision::EndSession>) {
          // Without a reason, endSession sends no SessionEnd back to the phone.
          endSession(std::nullopt);
        } else if constexpr (std::is_same_v<Decision, HostDecision::Deny>) {
          send(from.deviceId, PeerMessage::ConnectDenied{message.sessionId(), d.reason});
        }
      },
      decision.value);
}

// Ends any earlier session first, so its phone hears "replaced". The new session is stored before
// the acceptance goes out, so an offer that follows has a place to be parked.
void HostService::startSession(const std::string& sessionId, const PairedPeer& peer) {
  if (session_) endSession(EndReason::replaced);

  auto factory = PeerSession::sharedFactory();
  auto source = factory->makeScreenVideoSource();
  auto capturer = ScreenCapturer::create(queue_, capture_, source);
  const auto serial = ++nextSerial_;
  std::weak_ptr<HostService> weak = weak_from_this();
  // Captures the serial, not the session, so an error from a capturer that outlived its session
  // does not end the next one.
  capturer->onError = [weak, serial](const CaptureError&) {
    auto self = weak.lock();
    if (self && self->isCurrent(serial)) self->endSession(EndReason::error);
  };

  session_ = Session{.id = sessionId,
                     .peer = peer,
                     .capturer = std::move(capturer),
                     .source = std::move(source),
                     .rtc = nullptr,
                     .pendingOffer = std::nullopt,
                     .pendingCandidates = {},
                     .frameRate = kInitialFrameRate,
                     .controlOpen = false,
                     .serial = serial};
  connectedPeer_.set(peer);
  peerState_.set(PeerState::connecting);
  send(peer.deviceId, PeerMessage::ConnectAccepted{sessionId, lock_.isLocked().value()});
  // Armed before the server lookup, so a slow lookup counts against the connect timeout as well.
  armTimer(kConnectTimeout, serial);

  // Held weakly: a completion the API client drops (it is going away) may be destroyed on its
  // worker thread, and the service must not end there.
  api_.iceServers([weak, serial](APIClient::Result<std::vector<IceServer>> result) {
    if (auto self = weak.lock()) {
      // A failed lookup does not end the session; it goes on with the fallback servers.
      self->setUpPeer(serial, result ? std::move(*result) : IceServer::fallback());
    }
  });
}

// Second half of startSession, run once the ICE servers are known. The serial check comes first
// because the session may have ended or been replaced in the meantime.
void HostService::setUpPeer(std::uint64_t serial, std::vector<IceServer> servers) {
  if (!isCurrent(serial)) return;
  if (options_.iceLoopbackOnly) servers = LoopbackIceServers::filter(servers);
  auto& session = *session_;
  auto rtc = PeerSession::create(queue_, PeerRole::answerer, std::move(servers),
                                 PeerSession::sharedFactory(),
                                 PeerOptions{.loopbackOnly = options_.iceLoopbackOnly});
  // The answer's level must hold every display the phone may switch to, at any frame rate.
  std::optional<VideoLimits> limits;
  // Width and height are maximised separately: displays of 2560x1440 and 1080x1920 give 2560x1920,
  // which holds either one. With no display listed, limits stays empty.
  for (const auto& display : displays()) {
    if (!limits) limits = VideoLimits{0, 0, std::ranges::max(ChannelCoding::frameRates)};
    limits->width = std::max(limits->width, display.width);
    limits->height = std::max(limits->height, display.height);
  }
  rtc->attachVideo(session.source, kInitialFrameRate, limits);
  // Must come before the parked offer is handled, since onLocalSDP is what sends the answer to the
  // phone.
  installCallbacks(*rtc, serial, session.id, session.peer.deviceId);
  session.rtc = rtc;
  // The offer goes in before the candidates, because WebRTC needs a remote description before it
  // can take remote candidates.
  if (session.pendingOffer) rtc->handleRemoteSDP(*std::exchange(session.pendingOffer, {}));
  for (const auto& candidate : std::exchange(session.pendingCandidates, {})) {
    rtc->addCandidate(candidate);
  }
  startCapture(std::nullopt);
}

// The callbacks hold the service weakly, since the service owns the connection and a strong
// pointer would form a cycle. The SDP and candidate callbacks carry the session and device ids
// they were made for instead of reading session_.
void HostService::installCallbacks(PeerSession& rtc, std::uint64_t serial,
                                   const std::string& sessionId, const std::string& deviceId) {
  std::weak_ptr<HostService> weak = weak_from_this();
  rtc.onLocalSDP = [weak, sessionId, deviceId](const std::string& sdp) {
    if (auto self = weak.lock()) self->send(deviceId, PeerMessage::SdpAnswer{sessionId, sdp});
  };
  rtc.onLocalCandidate = [weak, sessionId, deviceId](const IceCandidateInfo& candidate) {
    if (auto self = weak.lock()) {
      self->send(deviceId, PeerMessage::IceCandidate{sessionId, candidate});
    }
  };
  rtc.onState = [weak, serial](PeerState state) {
    if (auto self = weak.lock()) self->handlePeerState(serial, state);
  };
  rtc.onControlState = [weak, serial](bool open) {
    auto self = weak.lock();
    if (!self || !self->isCurrent(serial)) return;
    // Only a repeated "open" is dropped, so the phone gets one hello per opening. Each "closed"
    // report goes on to release the held input.
    if (std::exchange(self->session_->controlOpen, open) == open && open) return;
    if (open) {
      self->queue_.post([weak] {
        if (auto service = weak.lock()) service->sendHello();
      });
    } else {
      self->injector_->releaseAll();
    }
  };
  auto data = [weak, serial](std::span<const std::uint8_t> bytes) {
    if (auto self = weak.lock()) self->handleChannelData(serial, bytes);
  };
  // Both channels share one decoder, so a message is treated alike whichever of them brought it.
  rtc.onControl = data;
  rtc.onPointer = data;
}

void HostService::handlePeerState(std::uint64_t serial, PeerState state) {
  if (!isCurrent(serial)) return;
  peerState_.set(state);
  switch (state) {
    // The connect timer keeps running here; only connected or relayed stops it.
    case PeerState::connecting:
      break;
    case PeerState::connected:
    case PeerState::relayed:
      timer_.cancel();
      timer_ = {};
      break;
    case PeerState::disconnected:
      // The phone cannot send a key-up while it is cut off, so held input is released at once. The
      // session itself survives if the connection returns within the grace period, which cancels
      // the timer above.
      injector_->releaseAll();
      armTimer(kReconnectGrace, serial);
      break;
    case PeerState::failed:
    case PeerState::closed:
      endSession(EndReason::error);
      break;
  }
}

void HostService::handleChannelData(std::uint64_t serial, std::span<const std::uint8_t> bytes) {
  if (!isCurrent(serial)) return;
  auto input = ChannelCoding::decodeRemoteInput(bytes);
  // Bytes that do not decode are dropped and the session goes on.
  if (!input) return;
  applyInput(*input);
}

// Needs a live session, which handleChannelData has checked. Frame rate and display changes
// restart the capture from a posted task; other input goes straight to the injector.
void HostService::applyInput(const RemoteInput& input) {
  auto& session = *session_;
  std::weak_ptr<HostService> weak = weak_from_this();
  if (const auto* rate = input.as<RemoteInput::SetFrameRate>()) {
    const auto snapped = ChannelCoding::snapFrameRate(rate->rate);
    // Stored before the posted restart runs, because startCapture reads the rate from the session.
    // The encoder and the capture thus get the same snapped value.
    session.frameRate = snapped;
    if (session.rtc) session.rtc->setFrameRate(snapped);
    queue_.post([weak, display = session.capturer->displayID()] {
      if (auto self = weak.lock()) self->startCapture(display);
    });
  } else if (const auto* select = input.as<RemoteInput::SelectDisplay>()) {
    queue_.post([weak, display = select->displayId] {
      auto self = weak.lock();
      if (!self) return;
      self->startCapture(display, [weak] {
        auto service = weak.lock();
        if (!service || !service->session_ || !service->session_->rtc) return;
        // Reports the display the capturer really has, which may differ from the one asked for
        // when chooseDisplay fell back. After a failed start the session is already gone, so the
        // check above sends nothing.
        service->sendControl(HostEvent::DisplayChanged{service->session_->capturer->displayID()});
      });
    });
  } else {
    injector_->handle(input, session.capturer->displayID());
  }
}

// Starts or restarts the capture on the wanted display, or on the capturer's own when none is
// given. The callback done runs whether the start succeeds or fails, and also when there is no
// session, but not once the service itself is gone.
void HostService::startCapture(std::optional<std::uint32_t> displayID, std::function<void()> done) {
  if (!done) done = [] {};
  if (!session_) return done();
  const auto serial = session_->serial;
  auto capturer = session_->capturer;
  const auto frameRate = session_->frameRate;

  const auto list = displays();
  const auto wanted = displayID.value_or(capturer->displayID());
  const auto chosen = chooseDisplay(wanted, list, capture_->mainDisplayId());
  if (!isCurrent(serial)) return done();

  std::weak_ptr<HostService> weak = weak_from_this();
  // Weak, because a capturer that stored a callback owning itself would keep itself alive.
  std::weak_ptr<ScreenCapturer> weakCapturer = capturer;
  capturer->start(chosen, frameRate,
                  [weak, weakCapturer, serial,
                   done = std::move(done)](std::expected<void, CaptureError> result) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (!result) {
                      if (self->isCurrent(serial)) self->endSession(EndReason::error);
                      return done();
                    }
                    if (self->isCurrent(serial)) return done();
                    // The session ended or was replaced while this start ran.
                    auto stale = weakCapturer.lock();
                    if (!stale) return done();
                    // This start belongs to a session that is over, so its stream is stopped here.
                    // The capture keeps the capturer alive until the stop has finished, and done
                    // waits for that.
                    stale->stop([stale, done] { done(); });
                  });
}

std::vector<DisplayInfo> HostService::displays() const {
  auto shareable = capture_->shareableDisplays();
  // A failed query counts as no displays: the hello then carries an empty list and chooseDisplay
  // returns the main id.
  if (!shareable) return {};
  std::vector<DisplayInfo> list;
  list.reserve(shareable->size());
  for (const auto& d : *shareable) list.push_back({d.id, d.name, d.width, d.height});
  return list;
}

// Tries the wanted display, then the main one, then the first listed. With displays 1 and 2,
// wanting 7 gives 2 if main is 2, and 1 if main is 9; with an empty list the answer is 9, listed
// or not.
std::uint32_t HostService::chooseDisplay(std::uint32_t wanted,
                                         const std::vector<DisplayInfo>& displays,
                                         std::uint32_t main) {
  auto listed = [&](std::uint32_t id) {
    return std::ranges::any_of(displays, [id](const DisplayInfo& d) { return d.id == id; });
  };
  if (listed(wanted)) return wanted;
  if (listed(main)) return main;
  if (!displays.empty()) return displays.front().id;
  return main;
}

void HostService::sendHello() {
  if (!session_) return;
  auto capturer = session_->capturer;
  const auto frameRate = session_->frameRate;
  auto list = displays();
  // Looked at again after the display query, since sendControl uses the session and its connection
  // unchecked.
  if (!session_ || !session_->rtc) return;
  sendControl(HostEvent::Hello{std::move(list), capturer->displayID(), frameRate,
                               lock_.isLocked().value()});
}

void HostService::handleLockChange(bool locked) {
  // A change before the connection exists needs no queue, because the hello carries the lock state
  // as it is when the channel opens.
  if (!session_ || !session_->rtc) return;
  sendControl(HostEvent::Locked{locked});
}

// Callers must have checked that both the session and its connection exist.
void HostService::sendControl(const HostEvent& event) {
  const auto bytes = ChannelCoding::encode(event);
  session_->rtc->sendControl(bytes);
}

// One timer serves both the connect timeout and the reconnect grace, so arming it replaces
// whichever was pending.
void HostService::armTimer(std::chrono::nanoseconds duration, std::uint64_t serial) {
  timer_.cancel();
  std::weak_ptr<HostService> weak = weak_from_this();
  timer_ = queue_.postAfter(duration, [weak, serial] {
    auto self = weak.lock();
    if (self && self->isCurrent(serial)) self->endSession(EndReason::error);
  });
}

// May be called without a session: it then only stops the timer and releases input, so a second
// call sends nothing twice. The session is moved out before its connection is closed, which keeps
// the close report from re-entering this method for the same session.
void HostService::endSession(std::optional<EndReason> reason) {
  queue_.assertMainThread();
  timer_.cancel();
  timer_ = {};
  injector_->releaseAll();
  if (!session_) return;
  auto taken = std::move(*session_);
  session_.reset();
  // Its synchronous closed report finds no session of its own and is ignored.
  if (taken.rtc) taken.rtc->close();
  queue_.post([capturer = taken.capturer] {
    // Kept until the stream has stopped, so that no capture runs on without an owner.
    capturer->stop([capturer] {});
  });
  if (reason) send(taken.peer.deviceId, PeerMessage::SessionEnd{taken.id, *reason});
  // Cleared last, so observers that look at the service from here find the session already gone.
  connectedPeer_.set(std::nullopt);
  peerState_.set(std::nullopt);
}

}  // namespace ombrel
