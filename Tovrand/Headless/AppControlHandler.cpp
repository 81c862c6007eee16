/*
 * Turns parsed control requests into calls on the app model and answers each through a reply
 * callback. Quick verbs change the model and answer at once, mostly with a fresh status object,
 * while device queries may answer later from a network callback. Sign-in and pairing run in two
 * stages: the starting verb answers with a URL or link, and the end is recorded in an outcome that
 * a separate wait request reads or queues on. Model subscriptions, the expiry timer and the
 * sign-in callbacks feed those outcomes, and the first end reported for a run settles it. State is
 * unlocked, so calls and callbacks belong on the one main queue.
 */
#include "Tovrand/Headless/AppControlHandler.h"

#include <algorithm>
#include <utility>

#include "TovrandKit/Protocol/DeviceKind.h"
#include "TovrandKit/SignIn/DeveloperSignIn.h"

namespace ombrel {
namespace {

ControlAnswer refused(std::string message) {
  return ControlAnswer::failure(ControlErrorCode::refused, std::move(message));
}

// What a failed developer sign-in tells the person who asked for it.
std::string devSignInFailure(const DeveloperSignInError& error) {
  using Kind = DeveloperSignInError::Kind;
  switch (error.kind) {
    case Kind::noStateOrNonce:
      return "The sign-in page address has no state or nonce.";
    case Kind::tokenRefused:
      return "The cloud gave no developer token (" + error.detail() + ").";
    case Kind::noToken:
      return "The cloud's developer token answer has no token.";
    case Kind::noCallback:
      return "The redirect URI did not answer with the callback (" + error.detail() + ").";
  }
  // The switch has no default, so this line answers only for a value outside the listed kinds.
  return "The developer sign-in failed.";
}

}  // namespace

// Held by shared pointer because the session's opener callback keeps its own reference. lastURL is
// how the address passes from inside session_->run() back to startSignIn(), which clears it before
// each run.
struct AppControlHandler::Opener {
  std::unique_ptr<UrlOpener> browser;
  bool useBrowser = true;
  std::string lastURL;
};

namespace {

// The session's opener: notes the URL and, unless the run is a developer one, shows it.
class NotingOpener final : public UrlOpener {
 public:
  using Open = std::function<bool(const std::string&)>;
  explicit NotingOpener(Open open) : open_(std::move(open)) {}
  bool open(const std::string& url) override { return open_(url); }

 private:
  Open open_;
};

}  // namespace

// parts.queue is dereferenced here and must not be null. The members are initialised in
// declaration order, which is why poster_ can use queue_; session_ is made in the body, once
// opener_ exists for its callback to share.
AppControlHandler::AppControlHandler(Parts parts)
    : queue_(*parts.queue),
      model_(std::move(parts.model)),
      prompt_(std::move(parts.prompt)),
      endpoints_(std::move(parts.endpoints)),
      http_(std::move(parts.http)),
      poster_(std::make_shared<MainPoster>(queue_)),
      opener_(std::make_shared<Opener>()) {
  opener_->browser = std::move(parts.browser);
  session_ = std::make_unique<AppleWebSignInSession>(
      queue_, std::make_unique<NotingOpener>([opener = opener_](const std::string& url) {
        opener->lastURL = url;
        // Reporting success without showing anything lets a developer run go on as if the page
        // were open; devSignIn() then supplies the callback.
        if (!opener->useBrowser) return true;
        // With no browser given, the open counts as failed, but lastURL is already noted, so the
        // caller can still be told the address.
        return opener->browser && opener->browser->open(url);
      }),
      endpoints_);
  // Both subscriptions capture a bare this. They are kept in bag_, which is declared after model_
  // and so is destroyed before this handler lets go of the model, even if others still hold it.
  bag_.push_back(model_->pairing().link().subscribe(
      [this](const std::optional<PairingLink>&) { pairingLinkChanged(); }));
  bag_.push_back(model_->pairing().outcome().subscribe(
      [this](const std::optional<PairingController::Outcome>& outcome) {
        if (outcome) pairingAnswered(*outcome);
      }));
}

// The sources of late calls are stopped before the members go. alive_ is the last member declared
// and therefore the first destroyed, so a callback that fires while session_ or another member is
// being torn down finds its weak pointer expired and leaves the handler alone.
AppControlHandler::~AppControlHandler() {
  codeExpiry_.cancel();
  poster_->disable();
  *alive_ = false;
}

Json AppControlHandler::status() const {
  auto& model = *model_;
  Json fields = Json::object();
  fields["title"] = model.statusTitle();
  fields["phase"] = model.phase().value() == AppPhase::ready ? "ready" : "signedOut";
  fields["signalingState"] = std::string(toString(model.signalingState().value()));
  fields["paused"] = model.paused().value();
  fields["stayAwake"] = model.stayAwake().value();
  fields["launchAtLogin"] = model.launchAtLogin().value();
  fields["permissions"] = Json{{"screenRecording", model.screenRecordingGranted().value()},
                               {"accessibility", model.accessibilityGranted().value()}};
  // errorMessage and connected are present in each answer, as null when there is nothing to tell,
  // while pairingQuestion and the peer's state are left out when unknown. Readers of the answer
  // have to allow for both forms.
  if (auto error = model.errorMessage().value()) {
    fields["errorMessage"] = *error;
  } else {
    fields["errorMessage"] = nullptr;
  }
  auto& host = model.host();
  if (auto peer = host.connectedPeer()) {
    Json connected{{"id", peer->deviceId}, {"name", peer->name}};
    if (auto state = host.peerState()) connected["state"] = toString(*state);
    fields["connected"] = connected;
  } else {
    fields["connected"] = nullptr;
  }
  if (auto asking = prompt_->asking()) fields["pairingQuestion"] = *asking;
  fields["deviceId"] = model.identity().id();
  return fields;
}

void AppControlHandler::handle(const ControlRequest& request, Reply reply) {
  auto& model = *model_;
  // Reads the status when called, so the answer shows the model after the verb's change. It holds
  // reply by reference: call it only before handle() returns, and not in a branch that has moved
  // reply away.
  auto done = [this, &reply] { reply(ControlAnswer::success(status())); };
  switch (request.verb) {
    case ControlVerb::status:
      return done();
    case ControlVerb::signIn:
      return startSignIn(request.value, std::move(reply));
    case ControlVerb::signOut:
      if (model.phase().value() != AppPhase::ready) return reply(refused("Not signed in."));
      model.signOut();
      return done();
    case ControlVerb::pause:
      model.setPaused(true);
      return done();
    case ControlVerb::resume:
      model.setPaused(false);
      return done();
    case ControlVerb::stayAwake:
      model.setStayAwake(request.on);
      return done();
    case ControlVerb::launchAtLogin:
      model.setLaunchAtLogin(request.on);
      // The switch follows the real state; a failure is in the status's errorMessage.
      if (model.launchAtLogin().value() != request.on) {
        return reply(refused(model.errorMessage().value().value_or(
            "Couldn\u2019t change whether Ombrel opens at login.")));
      }
      return done();
    case ControlVerb::pair:
      return startPair(std::move(reply));
    case ControlVerb::cancel:
      if (!model.pairing().link().value()) return reply(refused("No pairing code is offered."));
      model.pairing().cancel();
      return done();
    case ControlVerb::approve:
    case ControlVerb::deny:
      // answer() returns false when no question is open, which becomes a refusal instead of a
      // silent success.
      if (!prompt_->answer(request.verb == ControlVerb::approve)) {
        return reply(refused("No device is asking to pair."));
      }
      return done();
    case ControlVerb::disconnect:
      if (!model.host().connectedPeer()) return reply(refused("No device is connected."));
      model.host().endSession(EndReason::userEnded);
      return done();
    case ControlVerb::devices:
      return devices(std::move(reply));
    case ControlVerb::remove:
      return remove(request.value, std::move(reply));
    case ControlVerb::openUrl:
      // This handler's own run is offered the URL first, and the other sign-in sees it only if
      // that run declines. The test of otherSignIn_ before the call matters, since calling an
      // empty std::function throws.
      if (!session_->deliverCallback(request.value) &&
          !(otherSignIn_ && otherSignIn_(request.value))) {
        return reply(refused("No sign-in is waiting for this URL."));
      }
      return reply(ControlAnswer::success(Json{{"message", "Sign-in callback delivered."}}));
    case ControlVerb::wait:
      // A wait that names no verb means the pairing.
      return wait(request.waitFor.value_or(ControlVerb::pair), std::move(reply));
  }
  reply(ControlAnswer::failure(ControlErrorCode::unknownVerb, "unknown verb"));
}

// Answers as soon as the run has started; how it ended is learned through wait(). An empty
// devEmail selects the browser, any other value the developer sign-in.
void AppControlHandler::startSignIn(const std::string& devEmail, Reply reply) {
  if (model_->phase().value() == AppPhase::ready) {
    return reply(refused("This Mac is already signed in."));
  }
  if (model_->busy().value()) return reply(refused("A sign-in is already under way."));
  // A new run ends the waiting one as cancelled; its waiters hear that first.
  signInOutcome_.running = true;
  signInOutcome_.result.reset();
  opener_->useBrowser = devEmail.empty();
  opener_->lastURL.clear();
  std::weak_ptr<bool> alive = alive_;
  // The number is raised before run() is called, because that call may end the previous run. If
  // run 1 is still waiting when run 2 starts, signInRun_ is already 2 when run 1's callback
  // arrives, and 1 does not match.
  auto run = ++signInRun_;
  session_->run([this, alive, run](AppleWebSignInSession::Result result) {
    // An earlier run ends as cancelled when this one starts; that is not this run's outcome.
    if (alive.lock() && run == signInRun_) signInFinished(std::move(result));
  });
  // Browser use is switched off only for the length of run(), so a later run started directly on
  // the session shows its page again. The URL is read here too, which relies on the opener having
  // been called inside run().
  opener_->useBrowser = true;
  auto url = opener_->lastURL;
  if (!devEmail.empty()) devSignIn(devEmail, url);
  reply(ControlAnswer::success(Json{{"url", url}}));
}

// The developer sign-in takes the place of the browser: the run's callback comes from the cloud's
// developer issuer.
void AppControlHandler::devSignIn(const std::string& email, const std::string& authorizeURL) {
  std::weak_ptr<bool> alive = alive_;
  DeveloperSignIn::answerAuthorizePage(
      http_, poster_, model_->config(), endpoints_.redirectURI, email, authorizeURL,
      [this, alive](DeveloperSignIn::CallbackResult callback) {
        if (!alive.lock()) return;
        // An accepted callback is not the end: the run carries on and reports through
        // signInFinished(), so nothing is concluded here.
        if (callback && session_->deliverCallback(*callback)) return;
        // Once the cloud has been asked, the run has nothing more to wait for.
        if (callback || callback.error().kind != DeveloperSignInError::Kind::noStateOrNonce) {
          session_->cancel();
        }
        conclude(signInOutcome_, refused(callback ? "The callback did not match the sign-in."
                                                  : devSignInFailure(callback.error())));
      });
}

// A result from the session only proves the web part. The credential still goes to the model, and
// the outcome stays open until busy falls back to false.
void AppControlHandler::signInFinished(AppleWebSignInSession::Result result) {
  if (!result) {
    return conclude(signInOutcome_, refused("Sign-in failed: " + toString(result.error()) + "."));
  }
  // The model publishes busy until the cloud has answered.
  busyWatch_ = model_->busy().subscribe([this](const bool& busy) {
    if (!busy) signedIn();
  });
  // Called after the subscription is in place, so a busy change published during this call is not
  // missed. The watch stays set afterwards; later changes reach signedIn() again and conclude()
  // drops them while no run is open.
  model_->signInWithApple(std::move(*result));
}

// Judges success by the phase the model ended in, as the busy signal carries no result of its own.
void AppControlHandler::signedIn() {
  if (model_->phase().value() == AppPhase::ready) {
    conclude(signInOutcome_, ControlAnswer::success(Json{{"message", "Signed in."}}));
  } else {
    conclude(signInOutcome_,
             refused(model_->errorMessage().value().value_or("The sign-in did not complete.")));
  }
}

void AppControlHandler::startPair(Reply reply) {
  if (model_->phase().value() != AppPhase::ready) return reply(refused("Sign in first."));
  if (model_->paused().value()) return reply(refused("Ombrel is paused; resume first."));
  // Marked as running before the code is made, because the link and outcome callbacks ignore a
  // pairing that is not running.
  pairOutcome_.running = true;
  pairOutcome_.result.reset();
  auto link = model_->pairing().makeCode();
  watchCodeExpiry();
  Json fields{{"link", link.url()}};
  if (auto expires = model_->pairing().expiresAt().value()) {
    // The cast drops the fraction, so 299.8 seconds left is reported as 299.
    fields["expiresInSeconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(*expires - queue_.wallNow()).count();
  }
  reply(ControlAnswer::success(std::move(fields)));
}

// A code withdrawn with no question open (cancel, pause, sign-out) ends the wait; during a
// question the pairing goes on, and its answer ends the wait.
void AppControlHandler::pairingLinkChanged() {
  auto& pairing = model_->pairing();
  // A link that is still present means a code was offered or replaced, not withdrawn.
  if (!pairOutcome_.running || pairing.link().value() || pairing.asking()) return;
  codeExpiry_.cancel();
  conclude(pairOutcome_,
           refused(model_->phase().value() == AppPhase::ready ? "No device was paired."
                                                              : "The code expired."));
}

void AppControlHandler::pairingAnswered(const PairingController::Outcome& outcome) {
  // An answer that comes after the wait was settled, for instance by expiry, does not overwrite
  // the recorded result.
  if (!pairOutcome_.running) return;
  codeExpiry_.cancel();
  const auto& name = outcome.deviceName;
  switch (outcome.kind) {
    case PairingController::Outcome::Kind::paired:
      return conclude(
          pairOutcome_,
          ControlAnswer::success(Json{{"message", "Paired with " + name + "."}, {"device", name}}));
    case PairingController::Outcome::Kind::refused:
      return conclude(pairOutcome_, refused("No device was paired."));
    case PairingController::Outcome::Kind::unsent:
      return conclude(pairOutcome_,
                      refused("No device was paired: Ombrel went offline before \u201c" + name +
                              "\u201d could hear the answer."));
  }
}

void AppControlHandler::watchCodeExpiry() {
  codeExpiry_.cancel();
  auto expires = model_->pairing().expiresAt().value();
  if (!expires) return;
  // An end already past gives a zero delay, not a negative one: 3 seconds late becomes 0, and the
  // timer is posted to fire at once.
  auto left = std::max(*expires - queue_.wallNow(), WallClock::duration::zero());
  std::weak_ptr<bool> alive = alive_;
  codeExpiry_ = queue_.postAfter(left, [this, alive] {
    if (alive.lock()) codeExpiryPassed();
  });
}

// Checks the wall clock again before ending the wait. Say a code ends at 12:05:00 and its
// 300-second timer fires, but the clock was set back a minute and reads 12:04:00: the timer is set
// again for the remaining 60 seconds.
void AppControlHandler::codeExpiryPassed() {
  auto& pairing = model_->pairing();
  if (!pairOutcome_.running || pairing.asking()) return;
  auto expires = pairing.expiresAt().value();
  if (!expires) return;
  // The timer counts elapsed time; a wall clock set back, or a newer code, moves the end.
  if (queue_.wallNow() < *expires) return watchCodeExpiry();
  conclude(pairOutcome_, refused("The code expired."));
}

// The paired list comes from the model and is there even when signed out; the account list needs
// the cloud. The callback carries its own copy of the paired list, so the answer shows it as it
// was when asked.
void AppControlHandler::devices(Reply reply) {
  const auto& online = model_->onlineDevices().value();
  Json paired = Json::array();
  for (const auto& peer : model_->pairedPeers().value()) {
    paired.push_back(Json{{"id", peer.deviceId},
                          {"name", peer.name},
                          {"kind", std::string(toString(peer.kind))},
                          {"online", online.contains(peer.deviceId)}});
  }
  if (model_->phase().value() != AppPhase::ready) {
    return reply(ControlAnswer::success(Json{{"paired", paired}}));
  }
  std::weak_ptr<bool> alive = alive_;
  model_->api()->devices([alive, paired, reply = std::move(reply)](
                             APIClient::Result<std::vector<AccountDevice>> result) mutable {
    if (!alive.lock()) return;
    Json fields{{"paired", paired}};
    if (!result) {
      // A failed account query is still a success answer, because the paired list in it remains
      // useful.
      fields["accountError"] = AppModel::errorText(result.error());
      return reply(ControlAnswer::success(std::move(fields)));
    }
    Json account = Json::array();
    for (const auto& device : *result) {
      account.push_back(Json{{"id", device.id},
                             {"name", device.name},
                             {"kind", std::string(toString(device.kind))},
                             {"online", device.online}});
    }
    fields["account"] = std::move(account);
    reply(ControlAnswer::success(std::move(fields)));
  });
}

// Paired peers are matched first and removed in any phase, with an immediate answer. An id not
// among them is taken for an account device, which needs a signed-in model and is answered when
// that request completes.
void AppControlHandler::remove(const std::string& id, Reply reply) {
  for (const auto& listed : model_->pairedPeers().value()) {
    if (listed.deviceId == id) {
      // A copy: removing replaces the list it is an element of.
      const PairedPeer peer = listed;
      model_->removePairedPeer(peer);
      return reply(ControlAnswer::success(Json{{"message", "Removed " + peer.name + "."}}));
    }
  }
  if (model_->phase().value() != AppPhase::ready) return reply(refused("No such paired device."));
  std::weak_ptr<bool> alive = alive_;
  model_->removeAccountDevice(
      id, [alive, reply = std::move(reply)](std::expected<void, APIError> result) {
        if (!alive.lock()) return;
        if (!result) return reply(refused(AppModel::errorText(result.error())));
        reply(ControlAnswer::success(Json{{"message", "Removed."}}));
      });
}

// A running outcome queues the reply, and a finished one answers at once. The result is kept until
// the next run starts, so several waits after the end get the same answer.
void AppControlHandler::wait(ControlVerb what, Reply reply) {
  auto& outcome = what == ControlVerb::signIn ? signInOutcome_ : pairOutcome_;
  if (outcome.running) {
    outcome.waiters.push_back(std::move(reply));
  } else if (outcome.result) {
    reply(*outcome.result);
  } else {
    reply(ControlAnswer::failure(
        ControlErrorCode::nothingToWaitFor,
        what == ControlVerb::signIn ? "No sign-in was started." : "No pairing code was made."));
  }
}

// Only the first call for a run has an effect, which lets the timer, the link change and the
// answer report the same end without coordinating.
void AppControlHandler::conclude(Outcome& outcome, ControlAnswer answer) {
  if (!outcome.running) return;
  outcome.running = false;
  outcome.result = answer;
  // The waiters are moved out before they are called, so one that starts a new wait adds to the
  // member list and not to the vector being walked.
  auto waiters = std::move(outcome.waiters);
  outcome.waiters.clear();
  for (auto& waiter : waiters) waiter(answer);
}

}  // namespace ombrel
