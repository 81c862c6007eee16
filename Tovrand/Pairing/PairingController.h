// This computer's side of pairing a phone: offers a one-time code (link and QR image), checks the
// phone's "pair_request", asks the user through an ApprovalPrompt, answers with a signed
// "pair_result" and reports the allowed device. The app model creates one at start-up and feeds
// it the "pair_request" frames; it lives on the main thread, and its question's time limit runs
// on the MainQueue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tovrand/Pairing/ApprovalPrompt.h"
#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Pairing/PairingLink.h"
#include "TovrandKit/Pairing/PairingSecret.h"
#include "TovrandKit/Runtime/GreyImage.h"
#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandKit/Runtime/Published.h"
#include "TovrandKit/Stores/PairedPeer.h"

namespace ombrel {

class PairingController : public std::enable_shared_from_this<PairingController> {
 public:
  // True when the frame went to a signaling connection that can carry it; false when there is
  // none (paused, signed out), so the phone cannot hear it.
  using SendRaw =
      std::function<bool(const std::string& to, const std::string& type, const Bytes& payload)>;
  using PairedHandler = std::function<void(const PairedPeer& peer)>;

  static constexpr std::string_view kRequestType = "pair_request";
  static constexpr std::string_view kResultType = "pair_result";
  static constexpr std::chrono::seconds kApprovalTimeout{110};
  // A real request is a few hundred bytes; bigger ones are refused before they are parsed.
  static constexpr std::size_t kMaxRequestBytes = 16 * 1024;
  // Room for any real device name in any script; longer ones would flood the question and the
  // stored list.
  static constexpr std::size_t kMaxDeviceNameBytes = 1024;

  // `prompt` must not be null; the controller keeps it for its whole life.
  [[nodiscard]] static std::shared_ptr<PairingController> create(
      MainQueue& queue, DeviceIdentity identity, std::string macName,
      std::shared_ptr<ApprovalPrompt> prompt);
  ~PairingController();
  PairingController(const PairingController&) = delete;
  PairingController& operator=(const PairingController&) = delete;

  // Offers a new code; any earlier code stops working at once.
  PairingLink makeCode();
  // Withdraws the offered code. A question being asked goes on.
  void cancel();
  [[nodiscard]] bool isExpired() const;
  // The link as a QR code `edge` pixels wide; nothing without a link.
  [[nodiscard]] std::optional<GreyImage> qrImage(int edge) const;
  // A "pair_request" payload and the frame's sender. Anything that does not check out is dropped
  // without a reply or a trace the user could see.
  void handle(const std::string& from, const Bytes& payload);

  [[nodiscard]] Published<std::optional<PairingLink>>& link() { return link_; }
  [[nodiscard]] Published<std::optional<WallClock::time_point>>& expiresAt() { return expiresAt_; }
  [[nodiscard]] Published<std::optional<std::string>>& lastPaired() { return lastPaired_; }
  [[nodiscard]] bool asking() const { return asking_; }

  // How a question ended. A device is paired only when the user allowed it and the signed answer
  // went out: one that can never hear it was allowed (the host went offline meanwhile) is not
  // stored, so both sides agree that the pairing failed.
  struct Outcome {
    enum class Kind { paired, refused, unsent };
    std::string deviceName;
    Kind kind;
  };
  // Set once per answered question, before the code is withdrawn.
  [[nodiscard]] Published<std::optional<Outcome>>& outcome() { return outcome_; }

  // Installed by the owner; called on the main thread.
  SendRaw sendRaw = [](const std::string&, const std::string&, const Bytes&) { return false; };
  PairedHandler onPaired = [](const PairedPeer&) {};

 private:
  PairingController(MainQueue& queue, DeviceIdentity identity, std::string macName,
                    std::shared_ptr<ApprovalPrompt> prompt);

  void ask(const DeviceInfo& remote);
  void answered(std::uint64_t question, bool approved);
  void timedOut(std::uint64_t question);
  void finish(const DeviceInfo& remote, bool approved);

  MainQueue& queue_;
  DeviceIdentity identity_;
  std::string macName_;
  std::shared_ptr<ApprovalPrompt> prompt_;

  Published<std::optional<PairingLink>> link_;
  Published<std::optional<WallClock::time_point>> expiresAt_;
  Published<std::optional<std::string>> lastPaired_;
  Published<std::optional<Outcome>> outcome_;
  std::unique_ptr<PairingSecret> secret_;
  bool asking_ = false;

  // The device whose question is open; an answer or time-out for another question is stale.
  std::optional<DeviceInfo> pending_;
  std::uint64_t question_ = 0;
  TimerHandle approvalTimer_;
};

}  // namespace ombrel
