/*
 * Takes one pairing from the offered code to the signed answer. makeCode() publishes a secret and
 * its link; handle() tests an incoming request against them and, when it passes, posts ask(),
 * which arms the time limit and shows the question. Answer and time limit both lead to finish(),
 * which sends the result, reports an allowed device, publishes the outcome and withdraws the code.
 * asking_ holds from the accepted request until finish(), whereas pending_ is set only from ask()
 * until the question ends.
 */
#include "Tovrand/Pairing/PairingController.h"

#include <utility>

#include "Tovrand/Pairing/QRCode.h"
#include "TovrandKit/Identity/Fingerprint.h"
#include "TovrandKit/Pairing/PairingProof.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

const Logger log{"pairing"};

// Debug only: a refused request leaves no trace the user could see, and the reasons never carry
// the proof or the secret.
void dropped(const std::string& from, std::string_view why) {
  log.debug("dropped pair_request from " + from + ": " + std::string(why));
}

}  // namespace

std::shared_ptr<PairingController> PairingController::create(
    MainQueue& queue, DeviceIdentity identity, std::string macName,
    std::shared_ptr<ApprovalPrompt> prompt) {
  // Plain new because std::make_shared cannot reach the private constructor. The object must be
  // owned by a shared_ptr from the start, or weak_from_this() would give the queued tasks an empty
  // pointer.
  return std::shared_ptr<PairingController>(
      new PairingController(queue, std::move(identity), std::move(macName), std::move(prompt)));
}

PairingController::PairingController(MainQueue& queue, DeviceIdentity identity, std::string macName,
                                     std::shared_ptr<ApprovalPrompt> prompt)
    : queue_(queue),
      identity_(std::move(identity)),
      macName_(std::move(macName)),
      prompt_(std::move(prompt)) {}

PairingController::~PairingController() {
  approvalTimer_.cancel();
  // pending_ tells whether a question has been put to the prompt. A request accepted but not yet
  // asked leaves it empty, so there is nothing to close.
  if (pending_ && prompt_) prompt_->close();
}

PairingLink PairingController::makeCode() {
  queue_.assertMainThread();
  secret_ = std::make_unique<PairingSecret>(queue_.wallNow());
  expiresAt_.set(secret_->expiresAt());
  lastPaired_.set(std::nullopt);
  PairingLink link{identity_.id(), Fingerprint::of(identity_.publicKeyData()), secret_->value(),
                   macName_};
  link_.set(link);
  return link;
}

void PairingController::cancel() {
  queue_.assertMainThread();
  secret_.reset();
  link_.set(std::nullopt);
  expiresAt_.set(std::nullopt);
}

bool PairingController::isExpired() const {
  // Strictly earlier, so a code is not yet expired at the very instant it names. Without a code
  // there is no expiry and the result is false.
  return expiresAt_.value() && *expiresAt_.value() < queue_.wallNow();
}

std::optional<GreyImage> PairingController::qrImage(int edge) const {
  if (!link_.value()) return std::nullopt;
  auto modules = QRCode::encode(link_.value()->url());
  if (!modules) return std::nullopt;
  return QRCode::scaled(*modules, edge);
}

void PairingController::handle(const std::string& from, const Bytes& payload) {
  queue_.assertMainThread();
  if (payload.size() > kMaxRequestBytes) return dropped(from, "too large");
  auto json = JsonCoding::parse(payload);
  if (!json) return dropped(from, json.error().reason);
  auto request = PairRequest::fromJson(*json);
  if (!request) return dropped(from, request.error().reason);
  if (request->remote.name.size() > kMaxDeviceNameBytes) return dropped(from, "name too long");
  if (request->macId != identity_.id()) return dropped(from, "addressed to another computer");
  // Ties the device described in the request to the sender of the frame, since the answer later
  // goes to remote.id.
  if (request->remote.id != from) return dropped(from, "sent for another device");
  if (!secret_) return dropped(from, "no code on offer");
  // Checked before the proof so that a request during the question leaves the secret alone.
  if (asking_) return dropped(from, "a question is open");
  if (!secret_->redeem(request->proof, identity_.id(), request->remote, queue_.wallNow())) {
    return dropped(from, "proof refused");
  }

  // Set here and not in ask(), so that a second request arriving before the posted task runs is
  // already dropped.
  asking_ = true;
  log.info("pairing request from " + from + " accepted; asking the user");
  // Asked from a task of its own so that the caller's frame handling never waits on the user.
  queue_.post([weak = weak_from_this(), remote = std::move(request->remote)] {
    if (auto self = weak.lock()) self->ask(remote);
  });
}

void PairingController::ask(const DeviceInfo& remote) {
  // A fresh number makes callbacks still held from an earlier question recognisable as stale.
  auto question = ++question_;
  pending_ = remote;
  // Armed before asking: a prompt may answer from inside ask().
  approvalTimer_ = queue_.postAfter(kApprovalTimeout, [weak = weak_from_this(), question] {
    if (auto self = weak.lock()) self->timedOut(question);
  });
  if (!prompt_) return answered(question, false);
  prompt_->ask(remote.name, [weak = weak_from_this(), question](bool approved) {
    if (auto self = weak.lock()) self->answered(question, approved);
  });
}

void PairingController::answered(std::uint64_t question, bool approved) {
  queue_.assertMainThread();
  // The number rejects an earlier question, the empty pending_ a second answer to this one. After
  // "Allow" on question 1, another click still carries 1 but finds nothing pending.
  if (question != question_ || !pending_) return;
  approvalTimer_.cancel();
  auto remote = std::move(*pending_);
  pending_.reset();
  finish(remote, approved);
}

void PairingController::timedOut(std::uint64_t question) {
  if (question != question_ || !pending_) return;
  auto remote = std::move(*pending_);
  // Cleared first: a prompt that reports its closing as an answer is then ignored.
  pending_.reset();
  log.info("pairing question for " + remote.id + " unanswered; refusing");
  if (prompt_) prompt_->close();
  finish(remote, false);
}

void PairingController::finish(const DeviceInfo& remote, bool approved) {
  asking_ = false;
  bool sent = false;
  // A refusal is signed and sent as well, so the phone hears about a denial or a time-out.
  if (auto result = PairingProof::makeResult(identity_, remote, approved)) {
    sent = sendRaw(remote.id, std::string(kResultType), JsonCoding::dumpBytes(result->toJson()));
  } else {
    log.error("cannot sign the pairing result for " + remote.id);
  }
  auto kind = Outcome::Kind::refused;
  // A failed signature also leaves sent false, so an allowed device then ends as unsent. A refusal
  // stays refused whether or not it could be sent.
  if (approved) kind = sent ? Outcome::Kind::paired : Outcome::Kind::unsent;
  if (kind == Outcome::Kind::paired) {
    log.info("pairing with " + remote.id + " allowed");
    onPaired(PairedPeer{remote.id, remote.name, remote.kind, remote.publicKey, queue_.wallNow()});
    lastPaired_.set(remote.name);
  } else if (kind == Outcome::Kind::unsent) {
    log.notice("pairing with " + remote.id +
               " allowed, but the answer could not be sent; not stored");
  } else {
    log.info("pairing with " + remote.id + " refused");
  }
  outcome_.set(Outcome{remote.name, kind});
  cancel();
}

}  // namespace ombrel
