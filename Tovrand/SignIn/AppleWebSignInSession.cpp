/*
 * Carries one web sign-in from the opened page to its completion. run records the waiting state
 * and opens the page; a matching callback, the timeout, a cancel, a failed start of the browser or
 * a newer run then ends it through finish. finish clears waiting_ before it posts the completion,
 * so a run ends once and its completion can start the next.
 */
#include "Tovrand/SignIn/AppleWebSignInSession.h"

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel {
namespace {

const Logger& log() {
  static const Logger logger("signin");
  return logger;
}

}  // namespace

AppleWebSignInSession::AppleWebSignInSession(MainQueue& queue, std::unique_ptr<UrlOpener> opener,
                                             AppleWebSignIn::Endpoints endpoints)
    : queue_(queue), opener_(std::move(opener)), endpoints_(std::move(endpoints)) {}

AppleWebSignInSession::~AppleWebSignInSession() {
  // A run still waiting here gets no completion; only its timer is stopped.
  if (waiting_) waiting_->timeout.cancel();
}

void AppleWebSignInSession::run(Completion completion) {
  queue_.assertMainThread();
  if (waiting_) {
    log().info("a new sign-in replaces the waiting one");
    finish(std::unexpected(AppleWebSignIn::Failure::cancelled()));
  }
  auto id = ++lastRunId_;
  AppleWebSignIn signIn(AppleWebSignIn::newState(), SignInNonce::make(), endpoints_);
  auto url = signIn.authorizeURL();
  std::weak_ptr<bool> alive = alive_;
  auto timeout = queue_.postAfter(kCallbackTimeout, [this, alive, id] {
    // The alive check must come first, because the members may not be touched once the session is
    // gone. The id keeps an old timer from ending a newer run.
    if (alive.expired() || !waiting_ || waiting_->id != id) return;
    log().notice("no sign-in callback arrived; the sign-in ends");
    finish(std::unexpected(AppleWebSignIn::Failure::cancelled()));
  });
  // Set before the page is opened, because a callback can arrive inside open and needs a waiting
  // run to match.
  waiting_ = Waiting{id, std::move(signIn), std::move(completion), std::move(timeout)};
  bool opened = opener_->open(url);
  // The opener may already have delivered the callback, or a new run may have begun.
  if (!opened && waiting_ && waiting_->id == id) {
    finish(std::unexpected(AppleWebSignIn::Failure::missingToken()));
  }
}

void AppleWebSignInSession::cancel() {
  queue_.assertMainThread();
  if (!waiting_) return;
  finish(std::unexpected(AppleWebSignIn::Failure::cancelled()));
}

bool AppleWebSignInSession::deliverCallback(std::string_view url) {
  queue_.assertMainThread();
  // The URL holds the identity token: only what was wrong with it is logged.
  if (!isAppleSignInCallback(url)) {
    log().notice("ignored a URL that is not a sign-in callback");
    return false;
  }
  auto state = callbackState(url);
  if (!waiting_) {
    log().notice("ignored a sign-in callback: no sign-in is waiting");
    return false;
  }
  if (!state || *state != waiting_->signIn.state()) {
    log().notice("ignored a sign-in callback whose state matches no waiting sign-in");
    return false;
  }
  // From here the run ends whether or not the URL yields a token, so the result is true for a
  // failure as well.
  auto token = waiting_->signIn.token(url);
  if (!token) {
    finish(std::unexpected(token.error()));
  } else {
    finish(AppleCredential{std::move(*token), waiting_->signIn.nonce()});
  }
  return true;
}

void AppleWebSignInSession::finish(Result result) {
  // Needs a waiting run, which each caller checks beforehand.
  auto waiting = std::move(*waiting_);
  waiting_.reset();
  waiting.timeout.cancel();
  if (result) {
    log().info("sign-in callback received with an identity token");
  } else {
    log().info("sign-in ended: " + toString(result.error()));
  }
  std::weak_ptr<bool> alive = alive_;
  // Posted, not called, so the completion does not run inside run, cancel or deliverCallback.
  queue_.post([alive, completion = std::move(waiting.completion), result = std::move(result)] {
    if (alive.expired() || !completion) return;
    completion(result);
  });
}

}  // namespace ombrel
