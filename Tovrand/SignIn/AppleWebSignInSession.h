// Runs one web sign-in at a time: opens the authorization page in the default browser and waits
// for the "ombrel-mac" callback URL, which the scheme handler forwards to the running instance
// (deliverCallback). Held by the sign-in view for its lifetime; lives on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Tovrand/SignIn/UrlOpener.h"
#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandKit/SignIn/AppleWebSignIn.h"

namespace ombrel {

class AppleWebSignInSession {
 public:
  using Result = std::expected<AppleCredential, AppleWebSignIn::Failure>;
  using Completion = std::function<void(Result)>;

  // A browser gives no sign that the person walked away; a run that hears nothing ends.
  static constexpr std::chrono::minutes kCallbackTimeout{10};

  AppleWebSignInSession(MainQueue& queue, std::unique_ptr<UrlOpener> opener,
                        AppleWebSignIn::Endpoints endpoints = AppleWebSignIn::Endpoints::builtIn());
  AppleWebSignInSession(const AppleWebSignInSession&) = delete;
  AppleWebSignInSession& operator=(const AppleWebSignInSession&) = delete;
  ~AppleWebSignInSession();

  // Starts a run with a fresh state and nonce and ends any waiting one as `cancelled`. The
  // completion is posted to the queue once, with the identity token and the run's nonce or the
  // failure; never after this object is gone.
  void run(Completion completion);
  // Ends the waiting run, if any, as `cancelled`.
  void cancel();
  // A URL opened with the callback scheme. It completes the waiting run when its state is that
  // run's; anything else is logged and ignored. Returns whether it completed a run.
  bool deliverCallback(std::string_view url);

  [[nodiscard]] bool isWaiting() const { return waiting_.has_value(); }

 private:
  struct Waiting {
    std::uint64_t id;
    AppleWebSignIn signIn;
    Completion completion;
    TimerHandle timeout;
  };

  void finish(Result result);

  MainQueue& queue_;
  std::unique_ptr<UrlOpener> opener_;
  AppleWebSignIn::Endpoints endpoints_;
  std::optional<Waiting> waiting_;
  std::uint64_t lastRunId_ = 0;
  // Posted tasks hold this weakly and do nothing once the session is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ombrel
