/*
 * Runs one viewing session from the companion's side, on the main queue. start() sends a signed
 * connect request through the relay; the host's acceptance leads to fetching ICE servers and then
 * to a peer connection, for which this side makes the offer. Frames are counted as they decode,
 * and input goes out on the control and pointer channels, held back until they open. Whatever ends
 * the session goes through finish(), which closes the connection, saves the last frame if asked
 * and reports the exit status once. acceptedOnce_, ending_ and finished_ keep late or repeated
 * events from acting twice.
 */
#include "TovrandCompanion/Session/CompanionSession.h"

#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Identity/Uuid.h"
#include "TovrandKit/Protocol/ChannelCoding.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandRTC/Peer/IceCandidateLine.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

namespace ombrel::companion {
namespace {

const Logger& log() {
  static const Logger logger("companion");
  return logger;
}

// The host part of a STUN or TURN URL ("turn:host:port?transport=udp", "stun:[::1]:3478").
std::string_view urlHost(std::string_view url) {
  // "turn:host:port?transport=udp" loses its scheme, then everything from the "?", then the port,
  // which leaves "host". The result is a view into `url` and must not outlive it.
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  auto rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("?/"));
  // An IPv6 address contains colons itself, so brackets are handled before the cut at the port:
  // "[::1]:3478" gives "::1". An unclosed bracket gives an empty host.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::vector<IceServer> CompanionSession::usableIceServers(std::vector<IceServer> servers,
                                                          bool loopbackOnly) {
  if (!loopbackOnly) return servers;
  // A server stays only if each of its URLs is on loopback; one outside address drops the whole
  // entry. A server without URLs would pass the loop unchecked, so it is dropped first.
  std::erase_if(servers, [](const IceServer& server) {
    if (server.urls.empty()) return true;
    for (const auto& url : server.urls) {
      if (!IceCandidateLine::isLoopbackAddress(urlHost(url))) return true;
    }
    return false;
  });
  return servers;
}

bool CompanionSession::goesOnPointer(const RemoteInput& input) {
  return input.as<RemoteInput::MoveTo>() || input.as<RemoteInput::MoveBy>();
}

// The callbacks below hold the session through weak_from_this, which works only when a shared_ptr
// owns the object.
std::shared_ptr<CompanionSession> CompanionSession::create(MainQueue& queue, MessageSealer sealer,
                                                           std::shared_ptr<PeerLookup> hosts,
                                                           PairedPeer host,
                                                           std::shared_ptr<APIClient> api,
                                                           Options options) {
  return std::make_shared<CompanionSession>(CreateKey{}, queue, std::move(sealer), std::move(hosts),
                                            std::move(host), std::move(api), std::move(options));
}

CompanionSession::CompanionSession(CreateKey, MainQueue& queue, MessageSealer sealer,
                                   std::shared_ptr<PeerLookup> hosts, PairedPeer host,
                                   std::shared_ptr<APIClient> api, Options options)
    : queue_(queue),
      sealer_(std::move(sealer)),
      hosts_(std::move(hosts)),
      host_(std::move(host)),
      api_(std::move(api)),
      options_(std::move(options)),
      sessionId_(Uuid::random()) {}

// Sends nothing to the host: to tell it that the session is over, call end() before letting go of
// the object.
CompanionSession::~CompanionSession() {
  timeout_.cancel();
  if (rtc_) {
    rtc_->onState = nullptr;
    rtc_->close();
  }
}

// `send` has to be set before this call, as sendMessage drops the message without it.
void CompanionSession::start() {
  queue_.assertMainThread();
  sendMessage(PeerMessage::ConnectRequest{sessionId_, SessionMode::screen});
  timeout_ = queue_.postAfter(kAnswerTimeout, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->acceptedOnce_) {
      self->fail("the host did not answer the connect request");
    }
  });
}

// A message that cannot be signed is logged and dropped; the caller is not told.
void CompanionSession::sendMessage(const PeerMessage& message) {
  auto envelope = sealer_.seal(message, host_.deviceId);
  if (!envelope) {
    log().error("could not sign a session message");
    return;
  }
  if (send) send(host_.deviceId, std::string(message.wireType()), *envelope);
}

void CompanionSession::handleFrame(const std::string& from, const std::string& type,
                                   const Bytes& payload) {
  queue_.assertMainThread();
  // These checks need only the envelope, so they come before the costlier opening. A "pair_result"
  // belongs to pairing and is passed over without a log line.
  if (finished_ || from != host_.deviceId || type == "pair_result") return;
  auto message = sealer_.open(payload, from, *hosts_);
  if (!message) {
    log().notice("dropped a " + type +
                 " frame that did not open: " + std::string(toString(message.error())));
    return;
  }
  // The session id is inside the sealed message, so it can be compared only now. It keeps out
  // frames that the same host sent for another session.
  if (message->sessionId() != sessionId_) return;
  handle(*message);
}

void CompanionSession::handlePeerError(const std::string& code) {
  queue_.assertMainThread();
  if (ending_ || finished_) return;
  if (acceptedOnce_) {
    // Once accepted, a refusal answers one candidate or offer sent while the host was
    // reconnecting; the host keeps the session through that, and so does this side. The peer
    // connection and the host's own end decide when it is over.
    log().info("the relay refused a message during the session");
    return;
  }
  // Set before the event goes out, so a listener that calls end() in response changes nothing.
  // Unlike fail(), this path sends no SessionEnd to the host.
  ending_ = true;
  if (onEvent) {
    onEvent(Events::failed(code == "peer_offline" ? "the host is offline"
                                                  : "the relay refused a message: " + code));
  }
  finish(kExitFailed);
}

void CompanionSession::handle(const PeerMessage& message) {
  if (const auto* accept = message.as<PeerMessage::ConnectAccepted>()) {
    accepted(accept->locked);
  } else if (const auto* deny = message.as<PeerMessage::ConnectDenied>()) {
    if (acceptedOnce_ || ending_) return;
    if (onEvent) onEvent(Events::denied(deny->reason));
    finish(kExitFailed);
  } else if (const auto* answer = message.as<PeerMessage::SdpAnswer>()) {
    if (rtc_) rtc_->handleRemoteSDP(answer->sdp);
  } else if (const auto* candidate = message.as<PeerMessage::IceCandidate>()) {
    if (rtc_) {
      rtc_->addCandidate(candidate->candidate);
    } else {
      // The peer connection exists only once the ICE servers have been fetched; candidates that
      // come earlier wait here until startPeer adds them.
      pendingCandidates_.push_back(candidate->candidate);
    }
  } else if (const auto* endMessage = message.as<PeerMessage::SessionEnd>()) {
    if (ending_) return;
    // The host has already ended the session, so no SessionEnd is sent back.
    ending_ = true;
    if (onEvent) onEvent(Events::ended(endMessage->reason, true));
    finish(endMessage->reason == EndReason::error ? kExitFailed : kExitOk);
  }
}

void CompanionSession::accepted(bool locked) {
  // A repeated answer (the request was resent) changes nothing.
  if (acceptedOnce_ || ending_) return;
  acceptedOnce_ = true;
  if (onEvent) onEvent(Events::accepted(host_.name, locked));
  timeout_.cancel();
  // The same timer now covers a second wait, from acceptance to the first decoded frame.
  timeout_ = queue_.postAfter(kConnectTimeout, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->framesDecoded_ == 0) {
      self->fail("no video arrived in time");
    }
  });
  api_->iceServers([weak = weak_from_this()](APIClient::Result<std::vector<IceServer>> servers) {
    auto self = weak.lock();
    // The session may have ended while the request was under way; no connection is opened for it
    // then.
    if (!self || self->ending_) return;
    if (!servers) log().notice("no ICE servers from the cloud: " + toString(servers.error()));
    self->startPeer(servers ? *servers : IceServer::fallback());
  });
}

// The callbacks are set before rtc_->start(), so none of its reports is missed. They hold the
// session weakly: the session owns rtc_, and strong references would keep both alive for ever.
void CompanionSession::startPeer(std::vector<IceServer> servers) {
  rtc_ = PeerSession::create(queue_, PeerRole::offerer,
                             usableIceServers(std::move(servers), options_.loopbackOnly),
                             PeerSession::sharedFactory(), {.loopbackOnly = options_.loopbackOnly});
  std::weak_ptr<CompanionSession> weak = weak_from_this();
  rtc_->onLocalSDP = [weak](const std::string& sdp) {
    if (auto self = weak.lock()) self->sendMessage(PeerMessage::SdpOffer{self->sessionId_, sdp});
  };
  rtc_->onLocalCandidate = [weak](const IceCandidateInfo& candidate) {
    if (auto self = weak.lock()) {
      self->sendMessage(PeerMessage::IceCandidate{self->sessionId_, candidate});
    }
  };
  rtc_->onState = [weak](PeerState state) {
    auto self = weak.lock();
    if (!self) return;
    if (state == PeerState::failed || state == PeerState::closed) {
      self->fail(std::string("the peer connection ") + toString(state));
    }
  };
  rtc_->onControlState = [weak](bool open) {
    if (auto self = weak.lock()) {
      self->controlOpen_ = open;
      if (open) self->controlOpened();
    }
  };
  rtc_->onControl = [weak](std::span<const std::uint8_t> bytes) {
    auto self = weak.lock();
    if (!self) return;
    if (auto event = ChannelCoding::decodeHostEvent(bytes)) {
      if (self->onEvent) self->onEvent(Events::hostEvent(*event));
    }
  };
  const bool keep = options_.save.has_value();
  auto* queue = &queue_;
  rtc_->onRemoteVideo = [weak, keep, queue,
                         snapshot = snapshot_](std::shared_ptr<RemoteVideoTrack> track) {
    // The frame handler leaves the session's own state alone: it stores the frame in the snapshot,
    // when one is to be saved, and posts just the size to the queue, where frameDecoded does the
    // counting.
    track->setFrameHandler([weak, keep, queue, snapshot](const DecodedFrame& frame) {
      if (keep) snapshot->store(frame);
      queue->post([weak, width = frame.width, height = frame.height] {
        if (auto self = weak.lock()) self->frameDecoded(width, height);
      });
    });
  };
  rtc_->start();
  for (const auto& candidate : pendingCandidates_) rtc_->addCandidate(candidate);
  pendingCandidates_.clear();
}

void CompanionSession::controlOpened() {
  // flushMoves measures its wait for the pointer channel from this moment.
  controlOpenedAt_ = queue_.now();
  // Frame rate and display go first, so that the queued input reaches the host after the display
  // was chosen.
  if (options_.frameRate) transmit(RemoteInput::SetFrameRate{*options_.frameRate});
  if (options_.display) transmit(RemoteInput::SelectDisplay{*options_.display});
  auto pending = std::move(pendingInput_);
  // A moved-from container has no guaranteed content; it must be empty here, because
  // maybeEndAfterFrames reads it as input still waiting.
  pendingInput_.clear();
  for (const auto& input : pending) transmit(input);
  maybeEndAfterFrames();
}

void CompanionSession::sendInput(const RemoteInput& input) {
  queue_.assertMainThread();
  if (ending_) return;
  if (!controlOpen_) {
    pendingInput_.push_back(input);
    return;
  }
  transmit(input);
}

// The frame count may have been reached long before the input ran out, so the end that was held
// back is tried again here.
void CompanionSession::inputEnded() {
  options_.inputPending = false;
  maybeEndAfterFrames();
}

void CompanionSession::transmit(const RemoteInput& input) {
  auto bytes = ChannelCoding::encode(input);
  if (bytes.empty() || !rtc_) return;
  if (!goesOnPointer(input)) {
    rtc_->sendControl(bytes);
    return;
  }
  // A move joins the queue even when the channel is open by now, as long as earlier moves wait;
  // sent directly, it would overtake them.
  if (!pendingMoves_.empty() || !rtc_->pointerOpen()) {
    pendingMoves_.push_back(input);
    flushMoves();
    return;
  }
  rtc_->sendPointer(bytes);
}

void CompanionSession::flushMoves() {
  if (pendingMoves_.empty() || !rtc_ || finished_) return;
  const bool open = rtc_->pointerOpen();
  // Once kPointerWait has passed without an opening, the moves go over the control channel instead
  // of being lost.
  if (!open && queue_.now() - controlOpenedAt_ < kPointerWait) {
    // "pointer" reports no opening of its own: look again shortly.
    queue_.postAfter(std::chrono::milliseconds(20), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flushMoves();
    });
    return;
  }
  auto moves = std::move(pendingMoves_);
  pendingMoves_.clear();
  for (const auto& move : moves) {
    auto bytes = ChannelCoding::encode(move);
    if (open) {
      rtc_->sendPointer(bytes);
    } else {
      rtc_->sendControl(bytes);
    }
  }
  maybeEndAfterFrames();
}

void CompanionSession::frameDecoded(int width, int height) {
  if (ending_) return;
  ++framesDecoded_;
  // The first frame, and each later one of another size (another display was selected).
  if ((width != videoWidth_ || height != videoHeight_) && onEvent) {
    onEvent(Events::video(width, height));
  }
  videoWidth_ = width;
  videoHeight_ = height;
  maybeEndAfterFrames();
}

// The conditions can come true in any order, so this is called after each decoded frame, when
// control opens, when moves are flushed and when the input ends. With `frames` at 3 and control
// still closed at the third frame, it returns here and controlOpened tries again.
void CompanionSession::maybeEndAfterFrames() {
  if (!options_.frames || framesDecoded_ < *options_.frames) return;
  // Input still to come, or still waiting for the channel, is sent before the end.
  if (options_.inputPending || !pendingInput_.empty() || !pendingMoves_.empty() || !controlOpen_) {
    return;
  }
  // Frames keep arriving during the grace period; without this flag each of them would schedule
  // another end.
  if (endScheduled_) return;
  endScheduled_ = true;
  queue_.postAfter(kDrainGrace, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->end(EndReason::userEnded);
  });
}

void CompanionSession::end(EndReason reason) {
  queue_.assertMainThread();
  if (ending_ || finished_) return;
  // Set before anything is sent or reported, so a call back into end() or fail() returns at once.
  ending_ = true;
  sendMessage(PeerMessage::SessionEnd{sessionId_, reason});
  if (onEvent) onEvent(Events::ended(reason, false));
  finish(reason == EndReason::error ? kExitFailed : kExitOk);
}

// Gives two events, the error and then the end. ending_ must stay unset here, or end() would
// return without telling the host.
void CompanionSession::fail(const std::string& message) {
  if (ending_ || finished_) return;
  if (onEvent) onEvent(Events::failed(message));
  end(EndReason::error);
}

void CompanionSession::finish(int status) {
  if (finished_) return;
  finished_ = true;
  ending_ = true;
  timeout_.cancel();
  if (rtc_) {
    // Cleared before close(), because the closed state would otherwise arrive as a failed
    // connection.
    rtc_->onState = nullptr;
    rtc_->onRemoteVideo = nullptr;
    rtc_->close();
  }
  if (options_.save) {
    if (auto frame = snapshot_->latest()) {
      if (auto saved = savePNG(*frame, *options_.save); saved) {
        if (onEvent) onEvent(Events::saved(options_.save->string(), frame->width, frame->height));
      } else {
        if (onEvent) onEvent(Events::failed(saved.error()));
        // A picture that cannot be written turns even a normal end into a failed exit status.
        status = kExitFailed;
      }
    } else if (onEvent) {
      onEvent(Events::failed("no frame to save"));
    }
  }
  // Comes last, after the picture is written and its event reported, so the owner can let the
  // program exit from here.
  if (onFinished) onFinished(status);
}

}  // namespace ombrel::companion
