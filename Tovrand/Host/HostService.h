// The host's side of remote-control sessions, one at a time: answers the session messages of
// paired devices through the host policy, and for an accepted request runs the session (a screen
// capturer feeding an answering peer session, the control channel's host events, remote input
// into the injector), bounding the time it may take to connect or to recover. One instance, owned
// by the app model through a shared_ptr; it lives on the main queue's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tovrand/Capture/DisplayCapture.h"
#include "Tovrand/Capture/ScreenCapturer.h"
#include "Tovrand/Host/DisplayLayers.h"
#include "Tovrand/Input/InputInjector.h"
#include "Tovrand/System/LockMonitor.h"
#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/Protocol/DisplayInfo.h"
#include "TovrandKit/Protocol/HostEvent.h"
#include "TovrandKit/Protocol/PeerMessage.h"
#include "TovrandKit/Protocol/RemoteInput.h"
#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandKit/Runtime/Published.h"
#include "TovrandKit/Stores/PairedPeer.h"
#include "TovrandRTC/Peer/PeerSession.h"

namespace ombrel {

struct HostServiceOptions {
  // Sessions gather on 127.0.0.1 only and use only ICE servers on loopback (the developer
  // setting "iceLoopbackOnly"; every test sets it). Production keeps all interfaces.
  bool iceLoopbackOnly = false;
  // The two permissions, asked afresh for every message; empty means the answer of the layers'
  // own permissions (on X11: shared-memory grabs for capture, XTEST for input, asked on one
  // connection the layers keep).
  std::function<bool()> captureGranted;
  std::function<bool()> inputGranted;
};

class HostService : public std::enable_shared_from_this<HostService> {
 public:
  using Send = std::function<void(const std::string& deviceId, const PeerMessage& message)>;

  static constexpr std::chrono::seconds kConnectTimeout{30};
  static constexpr std::chrono::seconds kReconnectGrace{25};
  static constexpr std::int64_t kInitialFrameRate = 30;

  // Installed by the app model, which seals and signals the message; does nothing until then.
  Send send = [](const std::string&, const PeerMessage&) {};

  // `api` and `lock` must outlive the service. The layers are what is captured and driven, made
  // by whoever wires the process (DisplayLayers::make picks the window system's); the service
  // owns them from here on.
  [[nodiscard]] static std::shared_ptr<HostService> create(MainQueue& queue, APIClient& api,
                                                           LockMonitor& lock, DisplayLayers layers,
                                                           HostServiceOptions options = {});
  ~HostService();
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  // Every session message from a paired device that was opened successfully. Never fails.
  void handle(const PeerMessage& message, const PairedPeer& from);
  // With a reason the device is told why; without one nothing is sent.
  void endSession(std::optional<EndReason> reason);

  [[nodiscard]] const Published<std::optional<PairedPeer>>& connectedPeer() const {
    return connectedPeer_;
  }
  [[nodiscard]] const Published<std::optional<PeerState>>& peerState() const { return peerState_; }

  // The shareable displays as the phone sees them, in the window system's order; empty when
  // capture is not possible.
  [[nodiscard]] std::vector<DisplayInfo> displays() const;

  // For tests and diagnostics: the current session's parts, null without a session (or before
  // the ICE servers are in, for the peer session).
  [[nodiscard]] std::shared_ptr<PeerSession> peerSession() const;
  [[nodiscard]] std::shared_ptr<ScreenCapturer> capturer() const;
  [[nodiscard]] std::optional<std::int64_t> frameRate() const;
  [[nodiscard]] const InputInjector& injector() const { return *injector_; }

  // The wanted display if it is listed, else the main one if listed, else the first listed, else
  // the main one.
  [[nodiscard]] static std::uint32_t chooseDisplay(std::uint32_t wanted,
                                                   const std::vector<DisplayInfo>& displays,
                                                   std::uint32_t main);

  struct CreateKey {
   private:
    CreateKey() = default;
    friend class HostService;
  };
  HostService(CreateKey, MainQueue& queue, APIClient& api, LockMonitor& lock, DisplayLayers layers,
              HostServiceOptions options);

 private:
  struct Session {
    std::string id;
    PairedPeer peer;
    std::shared_ptr<ScreenCapturer> capturer;
    std::shared_ptr<VideoSource> source;
    std::shared_ptr<PeerSession> rtc;
    std::optional<std::string> pendingOffer;
    std::vector<IceCandidateInfo> pendingCandidates;
    std::int64_t frameRate = kInitialFrameRate;
    // The peer session may report one opening twice (the channel handed over open, then its
    // open event); the phone hears one hello per opening.
    bool controlOpen = false;
    // Tells this session from a later one that reuses its id: events of an ended session must
    // not reach its successor.
    std::uint64_t serial = 0;
  };

  void subscribeToLock();
  [[nodiscard]] bool permissionsGranted() const;
  [[nodiscard]] bool isCurrent(std::uint64_t serial) const;
  void startSession(const std::string& sessionId, const PairedPeer& peer);
  void setUpPeer(std::uint64_t serial, std::vector<IceServer> servers);
  void installCallbacks(PeerSession& rtc, std::uint64_t serial, const std::string& sessionId,
                        const std::string& deviceId);
  void handlePeerState(std::uint64_t serial, PeerState state);
  void handleChannelData(std::uint64_t serial, std::span<const std::uint8_t> bytes);
  void applyInput(const RemoteInput& input);
  // Runs `done` once the start has finished or was given up, whatever the outcome.
  void startCapture(std::optional<std::uint32_t> displayID, std::function<void()> done = {});
  void sendHello();
  void handleLockChange(bool locked);
  void armTimer(std::chrono::nanoseconds duration, std::uint64_t serial);
  void sendControl(const HostEvent& event);

  MainQueue& queue_;
  HostServiceOptions options_;
  Published<std::optional<PairedPeer>> connectedPeer_;
  Published<std::optional<PeerState>> peerState_;
  APIClient& api_;
  LockMonitor& lock_;
  std::shared_ptr<DisplayCapture> capture_;
  std::unique_ptr<InputInjector> injector_;
  std::optional<Session> session_;
  TimerHandle timer_;
  Subscription lockSubscription_;
  bool lastLocked_ = false;
  std::uint64_t nextSerial_ = 0;
};

}  // namespace ombrel
