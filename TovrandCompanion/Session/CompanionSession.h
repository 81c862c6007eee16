// One remote-control session from the phone's side: the connect request, the offer with
// receive-only video and both data channels, trickled candidates, the host's events on "control",
// input out on "pointer" (moves) and "control" (the rest), and the end. Every session message is
// sealed for the host and opened only when the host's key verifies it. Owned by the connect verb
// through a shared_ptr; everything runs on the main queue, and the decoder's frames are copied on
// their streaming thread before anything is posted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TovrandCompanion/Cli/CompanionCommand.h"
#include "TovrandCompanion/Cli/CompanionOutput.h"
#include "TovrandCompanion/Video/FrameSnapshot.h"
#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/Cloud/IceServer.h"
#include "TovrandKit/Protocol/PeerMessage.h"
#include "TovrandKit/Protocol/RemoteInput.h"
#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandKit/Sealing/MessageSealer.h"
#include "TovrandKit/Stores/PairedPeer.h"
#include "TovrandRTC/Peer/PeerSession.h"

namespace ombrel::companion {

class CompanionSession : public std::enable_shared_from_this<CompanionSession> {
 public:
  // The host's own connect timeout, so a silent host is not waited on longer than it would wait.
  static constexpr auto kAnswerTimeout = std::chrono::seconds(30);
  static constexpr auto kConnectTimeout = std::chrono::seconds(60);
  // Moves wait this long at most for "pointer" to open after "control", then take "control".
  static constexpr auto kPointerWait = std::chrono::seconds(5);
  // Time for the last input to cross before an end that --frames asked for closes the channels.
  static constexpr auto kDrainGrace = std::chrono::milliseconds(750);

  struct Options {
    // End with sessionEnd after this many decoded frames (and once the input has been sent).
    std::optional<std::uint64_t> frames;
    std::optional<std::int64_t> frameRate;
    std::optional<std::uint32_t> display;
    std::optional<std::filesystem::path> save;
    bool loopbackOnly = false;
    // More input lines may still come; --frames waits for their end.
    bool inputPending = false;
  };

  // Sends a sealed session message: recipient, signaling type, envelope.
  using Send =
      std::function<void(const std::string& to, const std::string& type, const Bytes& payload)>;

  static std::shared_ptr<CompanionSession> create(MainQueue& queue, MessageSealer sealer,
                                                  std::shared_ptr<PeerLookup> hosts,
                                                  PairedPeer host, std::shared_ptr<APIClient> api,
                                                  Options options);
  CompanionSession(const CompanionSession&) = delete;
  CompanionSession& operator=(const CompanionSession&) = delete;
  ~CompanionSession();

  // Installed by the owner before start().
  Send send;
  std::function<void(const OutputLine&)> onEvent;
  // Once, with the exit status of the verb.
  std::function<void(int status)> onFinished;

  void start();
  // Every frame the signaling connection delivers; frames from others are ignored.
  void handleFrame(const std::string& from, const std::string& type, const Bytes& payload);
  // The relay's refusal of one of our frames ("peer_offline" when the host is not online): the
  // end of a session not yet accepted, and nothing once it is.
  void handlePeerError(const std::string& code);
  // Queued until the control channel opens.
  void sendInput(const RemoteInput& input);
  void inputEnded();
  // This side ends the session: the host is told why.
  void end(EndReason reason);

  [[nodiscard]] const std::string& sessionId() const { return sessionId_; }
  [[nodiscard]] std::uint64_t framesDecoded() const { return framesDecoded_; }
  [[nodiscard]] bool finished() const { return finished_; }

  // The servers a session may use: with loopbackOnly, only those on this machine.
  [[nodiscard]] static std::vector<IceServer> usableIceServers(std::vector<IceServer> servers,
                                                               bool loopbackOnly);
  // Moves go on "pointer", where a late one is better lost than late; the rest on "control".
  [[nodiscard]] static bool goesOnPointer(const RemoteInput& input);

  struct CreateKey {
   private:
    CreateKey() = default;
    friend class CompanionSession;
  };
  CompanionSession(CreateKey, MainQueue& queue, MessageSealer sealer,
                   std::shared_ptr<PeerLookup> hosts, PairedPeer host,
                   std::shared_ptr<APIClient> api, Options options);

 private:
  void sendMessage(const PeerMessage& message);
  void handle(const PeerMessage& message);
  void accepted(bool locked);
  void startPeer(std::vector<IceServer> servers);
  void controlOpened();
  void transmit(const RemoteInput& input);
  void flushMoves();
  void frameDecoded(int width, int height);
  void maybeEndAfterFrames();
  void fail(const std::string& message);
  void finish(int status);

  MainQueue& queue_;
  MessageSealer sealer_;
  std::shared_ptr<PeerLookup> hosts_;
  PairedPeer host_;
  std::shared_ptr<APIClient> api_;
  Options options_;
  std::string sessionId_;
  std::shared_ptr<PeerSession> rtc_;
  std::shared_ptr<FrameSnapshot> snapshot_ = std::make_shared<FrameSnapshot>();
  std::vector<IceCandidateInfo> pendingCandidates_;
  std::vector<RemoteInput> pendingInput_;
  // Moves held until "pointer" opens.
  std::vector<RemoteInput> pendingMoves_;
  MonotonicClock::time_point controlOpenedAt_{};
  bool endScheduled_ = false;
  TimerHandle timeout_;
  bool acceptedOnce_ = false;
  bool controlOpen_ = false;
  bool ending_ = false;
  bool finished_ = false;
  std::uint64_t framesDecoded_ = 0;
  int videoWidth_ = 0;
  int videoHeight_ = 0;
};

}  // namespace ombrel::companion
