// The web sign-in end to end against ombrel-cloud in developer mode on loopback: the session opens
// the developer authorization page in a browser, the browser posts the form, the cloud's callback
// answers with the "ombrel-mac" URL, and the identity token then signs this computer in.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "SignInBrowsers.h"
#include "Tovrand/SignIn/AppleWebSignInSession.h"
#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/Settings/UserSettings.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel::test {
namespace {

using Failure = AppleWebSignIn::Failure;
using Result = AppleWebSignInSession::Result;

class WebSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeScratchFolder("ombrel-web-signin");
    cloud_ = CloudProcess::start();
    client_ = APIClient::create(ServerConfig{cloud_->url()}, tokens_, http_, queue_);
  }
  void TearDown() override {
    session_.reset();
    std::filesystem::remove_all(folder_);
  }

  // The developer settings as a person would write them, pointing the sign-in at the cloud.
  AppleWebSignIn::Endpoints endpoints(const std::string& authorizeQuery = "",
                                      std::optional<std::string> redirect = std::nullopt) {
    UserSettings settings(folder_ / "settings.json");
    settings.set(UserSettings::kAppleAuthorizeURL,
                 cloud_->url() + "/dev/authorize" + authorizeQuery);
    settings.set(UserSettings::kAppleRedirectURI,
                 redirect.value_or(cloud_->url() + "/v1/auth/apple/callback"));
    return AppleWebSignIn::Endpoints::fromSettings(UserSettings(settings.path()));
  }
  Deliver deliverOnMain() {
    return [this](std::string url) {
      queue_.post(
          [this, url = std::move(url)] { delivered_.push_back(session_->deliverCallback(url)); });
    };
  }
  void makeSession(std::unique_ptr<UrlOpener> opener, AppleWebSignIn::Endpoints e) {
    session_ = std::make_unique<AppleWebSignInSession>(queue_, std::move(opener), std::move(e));
  }
  std::optional<Result> runToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<Result> out;
    session_->run([&out](Result result) { out = std::move(result); });
    queue_.waitUntil([&] { return out.has_value(); }, limit);
    return out;
  }
  APIClient::Result<Tokens> appleSignIn(const AppleCredential& credential) {
    std::optional<APIClient::Result<Tokens>> out;
    client_->appleSignIn(credential.identityToken, credential.nonce,
                         DeviceInfo{"mac-web-1", "Web Mac", DeviceKind::mac, fakePublicKey()},
                         [&out](APIClient::Result<Tokens> result) { out = std::move(result); });
    EXPECT_TRUE(queue_.waitUntil([&] { return out.has_value(); }));
    if (!out) return std::unexpected(APIError::transport("test timed out"));
    return std::move(*out);
  }

  std::filesystem::path folder_;
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> http_ = HttpSession::create();
  std::shared_ptr<MemoryTokenStore> tokens_ = std::make_shared<MemoryTokenStore>();
  std::unique_ptr<CloudProcess> cloud_;
  std::shared_ptr<APIClient> client_;
  std::unique_ptr<AppleWebSignInSession> session_;
  std::vector<bool> delivered_;
};

TEST_F(WebSignInTest, AFormPostingBrowserSignsThisComputerIn) {
  auto browser = std::make_unique<FormPostingBrowser>(
      "web@test", FormPostingBrowser::Choice::signIn, deliverOnMain());
  auto* seen = browser.get();
  makeSession(std::move(browser), endpoints());
  auto result = runToEnd();
  ASSERT_TRUE(result) << seen->failure();
  ASSERT_TRUE(result->has_value()) << toString(result->error());

  auto signedIn = appleSignIn(**result);
  ASSERT_TRUE(signedIn) << toString(signedIn.error());
  EXPECT_EQ(signedIn->deviceId, "mac-web-1");
  auto stored = tokens_->load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->accessToken, signedIn->accessToken);
  auto log = cloud_->log();
  EXPECT_EQ(log.find((*result)->identityToken), std::string::npos)
      << "the cloud logged the identity token";
  EXPECT_EQ(log.find((*result)->nonce), std::string::npos) << "the cloud logged the nonce";
}

TEST_F(WebSignInTest, CancellingOnTheAuthorizationPageEndsCancelled) {
  auto browser = std::make_unique<FormPostingBrowser>(
      "web@test", FormPostingBrowser::Choice::cancel, deliverOnMain());
  auto* seen = browser.get();
  makeSession(std::move(browser), endpoints());
  auto result = runToEnd();
  ASSERT_TRUE(result) << seen->failure();
  EXPECT_EQ(*result, Result(std::unexpected(Failure::cancelled())));
}

// Callbacks that reach the application out of turn sign nothing in.
TEST_F(WebSignInTest, ReplayedOrForgedCallbacksSignNothingIn) {
  std::vector<std::string> callbacks;
  auto browser = std::make_unique<FormPostingBrowser>(
      "web@test", FormPostingBrowser::Choice::signIn, [&](std::string url) {
        queue_.post([&, url] {
          callbacks.push_back(url);
          delivered_.push_back(session_->deliverCallback(url));
        });
      });
  auto* seen = browser.get();
  makeSession(std::move(browser), endpoints());
  auto first = runToEnd();
  ASSERT_TRUE(first && first->has_value()) << seen->failure();
  ASSERT_EQ(callbacks.size(), 1u);

  // The same callback again: after its run ended, and while a later run waits (the later run's
  // own callback is only posted and runs when the queue is next driven).
  EXPECT_FALSE(session_->deliverCallback(callbacks[0]));
  std::optional<Result> second;
  session_->run([&second](Result r) { second = std::move(r); });
  EXPECT_FALSE(session_->deliverCallback(callbacks[0]));
  EXPECT_TRUE(session_->isWaiting());
  EXPECT_TRUE(queue_.waitUntil([&] { return second.has_value(); }));
  ASSERT_TRUE(second && second->has_value()) << seen->failure();
  EXPECT_EQ(delivered_, (std::vector<bool>{true, true}));

  // A token whose signature was tampered with, delivered with a right state, is refused.
  auto credential = **second;
  auto token = credential.identityToken;
  auto& flipped = token[token.size() - 10];
  flipped = flipped == 'A' ? 'B' : 'A';
  auto refused = appleSignIn({token, credential.nonce});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isUnauthorized()) << toString(refused.error());
  auto truncated = appleSignIn({token.substr(0, token.size() / 2), credential.nonce});
  ASSERT_FALSE(truncated);
  auto stored = tokens_->load();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored) << "a refused token left account tokens behind";
}

TEST_F(WebSignInTest, HeadlessChromiumFillsInAndPostsTheForm) {
  OMBREL_NEEDS_SERVICE(::access(HeadlessChromium::kBinary, X_OK) != 0,
                       std::string("chromium (") + HeadlessChromium::kBinary + ")");
  CallbackRelay relay(cloud_->url() + "/v1/auth/apple/callback", deliverOnMain());
  makeSession(std::make_unique<HeadlessChromium>(folder_ / "chromium-profile"),
              endpoints("?login_hint=chromium%40test", relay.url()));
  // Starting a browser on a loaded machine takes a while; the limit only ends a broken run.
  auto result = runToEnd(std::chrono::seconds(120));
  ASSERT_TRUE(result) << "the browser posted " << relay.posts() << " times to the relay";
  ASSERT_TRUE(result->has_value()) << toString(result->error());
  auto signedIn = appleSignIn(**result);
  ASSERT_TRUE(signedIn) << toString(signedIn.error());
  EXPECT_EQ(relay.posts(), 1);
  EXPECT_EQ(delivered_, std::vector<bool>{true});
}

}  // namespace
}  // namespace ombrel::test
