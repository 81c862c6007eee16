// The control socket's verbs on the app model: status, the web sign-in (or, in place of the
// browser, the kit's developer sign-in on the configured cloud), pairing, the pairing question,
// the session, devices and settings. It owns the web sign-in run, so `open-url` and `sign-in`
// reach the same one. Made by the process root; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tovrand/App/AppModel.h"
#include "Tovrand/Control/ControlHandler.h"
#include "Tovrand/Pairing/SharedApprovalPrompt.h"
#include "Tovrand/SignIn/AppleWebSignInSession.h"
#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Runtime/MainPoster.h"

namespace ombrel {

class AppControlHandler final : public ControlHandler {
 public:
  struct Parts {
    MainQueue* queue = nullptr;
    std::shared_ptr<AppModel> model;
    // The prompt the model's pairing controller asks through.
    std::shared_ptr<SharedApprovalPrompt> prompt;
    // Opens the sign-in page for a person; not used by the developer sign-in.
    std::unique_ptr<UrlOpener> browser;
    AppleWebSignIn::Endpoints endpoints = AppleWebSignIn::Endpoints::builtIn();
    // The developer sign-in's transfers; must not be null.
    std::shared_ptr<HttpSession> http;
  };

  explicit AppControlHandler(Parts parts);
  ~AppControlHandler() override;
  AppControlHandler(const AppControlHandler&) = delete;
  AppControlHandler& operator=(const AppControlHandler&) = delete;

  void handle(const ControlRequest& request, Reply reply) override;

  [[nodiscard]] AppleWebSignInSession& signIn() { return *session_; }
  // A front end's own web sign-in, offered the open-url URLs that this handler's run does not
  // take; returns whether it took one.
  void setOtherSignIn(std::function<bool(std::string_view url)> deliver) {
    otherSignIn_ = std::move(deliver);
  }

  // The status answer's fields; also what the terminal front end reads.
  [[nodiscard]] Json status() const;

 private:
  struct Opener;
  // The outcome of the last sign-in or pairing: waiters are answered when it is known.
  struct Outcome {
    bool running = false;
    std::optional<ControlAnswer> result;
    std::vector<Reply> waiters;
  };

  void startSignIn(const std::string& devEmail, Reply reply);
  void devSignIn(const std::string& email, const std::string& authorizeURL);
  void signInFinished(AppleWebSignInSession::Result result);
  void signedIn();
  void startPair(Reply reply);
  void pairingLinkChanged();
  void pairingAnswered(const PairingController::Outcome& outcome);
  // Ends the waiting `pair` when the code stops working, unless a question is open: its answer
  // settles the wait.
  void watchCodeExpiry();
  void codeExpiryPassed();
  void devices(Reply reply);
  void remove(const std::string& id, Reply reply);
  void wait(ControlVerb what, Reply reply);
  static void conclude(Outcome& outcome, ControlAnswer answer);

  MainQueue& queue_;
  std::shared_ptr<AppModel> model_;
  std::shared_ptr<SharedApprovalPrompt> prompt_;
  AppleWebSignIn::Endpoints endpoints_;
  std::shared_ptr<HttpSession> http_;
  std::shared_ptr<MainPoster> poster_;
  // Shared with the session's opener: the URL of the run being started and whether a browser
  // should show it.
  std::shared_ptr<Opener> opener_;
  std::unique_ptr<AppleWebSignInSession> session_;
  std::function<bool(std::string_view url)> otherSignIn_;
  Outcome signInOutcome_;
  Outcome pairOutcome_;
  std::uint64_t signInRun_ = 0;
  TimerHandle codeExpiry_;
  Subscription busyWatch_;
  std::vector<Subscription> bag_;
  Logger log_{"control"};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ombrel
