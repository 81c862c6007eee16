// The developer sign-in against ombrel-cloud in developer mode on loopback: the issuer's token for
// a phone-side client, and the developer page's work that brings a host's web sign-in run its
// callback, each signing a device in for real; and every step that can fail, failing there.
#include "TovrandKit/SignIn/DeveloperSignIn.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/SignIn/AppleWebSignIn.h"
#include "TovrandKit/SignIn/SignInNonce.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"

namespace ombrel::test {
namespace {

using Kind = DeveloperSignInError::Kind;

// Nothing listens there: connections are refused at once.
constexpr const char* kClosedPort = "http://127.0.0.1:9";

// One cloud process serves the whole suite, while each test gets its own queue, HTTP session and
// poster. The helpers turn callbacks into return values by running the queue until a result
// arrives.
class DeveloperSignInTest : public ::testing::Test {
 protected:
  // release() gives up the smart pointer's ownership, so TearDownTestSuite() has to delete the
  // process.
  static void SetUpTestSuite() { cloud_ = CloudProcess::start().release(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  // After a wait that timed out, a request may still be unfinished, with a callback that refers to
  // a helper's local variable. The poster is switched off while the queue still exists.
  void TearDown() override { poster_->disable(); }

  // The callback writes to a local by reference, so the function must not return before the wait
  // ends. A timeout is recorded as a failure and also returned as an error, which lets the
  // caller's own checks run without a missing value.
  DeveloperSignIn::TokenResult fetch(const std::string& server, const std::string& email,
                                     const std::string& nonceDigest) {
    std::optional<DeveloperSignIn::TokenResult> out;
    DeveloperSignIn::fetchIdentityToken(
        http_, poster_, ServerConfig{server}, email, nonceDigest,
        [&](DeveloperSignIn::TokenResult r) { out = std::move(r); });
    EXPECT_TRUE(queue_.waitUntil([&] { return out.has_value(); }));
    return out.value_or(std::unexpected(DeveloperSignInError{
        .kind = Kind::tokenRefused, .status = 0, .transport = "test timed out"}));
  }

  // The server and the redirect address are separate parameters so that a test can break one and
  // leave the other working.
  DeveloperSignIn::CallbackResult answer(const std::string& server, const std::string& redirect,
                                         const std::string& authorizeURL) {
    std::optional<DeveloperSignIn::CallbackResult> out;
    DeveloperSignIn::answerAuthorizePage(
        http_, poster_, ServerConfig{server}, redirect, "ana@test", authorizeURL,
        [&](DeveloperSignIn::CallbackResult r) { out = std::move(r); });
    EXPECT_TRUE(queue_.waitUntil([&] { return out.has_value(); }));
    return out.value_or(std::unexpected(DeveloperSignInError{
        .kind = Kind::noCallback, .status = 0, .transport = "test timed out"}));
  }

  // The web sign-in run's page address, pointed at the cloud's developer page.
  AppleWebSignIn run(const std::string& nonce) const {
    // The state is new for each run, but the nonce comes from the caller, who needs the same one
    // again for appleSignIn().
    return AppleWebSignIn(
        AppleWebSignIn::newState(), nonce,
        {.authorizeURL = cloud_->url() + "/dev/authorize", .redirectURI = redirectURI()});
  }
  static std::string redirectURI() { return cloud_->url() + "/v1/auth/apple/callback"; }

  // Takes the nonce itself, where fetch() takes its digest. Each call starts with an empty token
  // store, so no earlier sign-in can help it succeed. The client is a local that lives until the
  // wait is over.
  APIClient::Result<Tokens> appleSignIn(const std::string& token, const std::string& nonce,
                                        const std::string& deviceId) {
    auto client = APIClient::create(ServerConfig{cloud_->url()},
                                    std::make_shared<MemoryTokenStore>(), http_, queue_);
    std::optional<APIClient::Result<Tokens>> out;
    client->appleSignIn(token, nonce,
                        DeviceInfo{deviceId, "Ana", DeviceKind::phone, fakePublicKey()},
                        [&](APIClient::Result<Tokens> r) { out = std::move(r); });
    EXPECT_TRUE(queue_.waitUntil([&] { return out.has_value(); }));
    if (!out) return std::unexpected(APIError::transport("test timed out"));
    return std::move(*out);
  }

  static CloudProcess* cloud_;
  // Must stay ahead of poster_, which is built from it. Members are destroyed in reverse order, so
  // the queue also outlives the poster.
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> http_ = HttpSession::create();
  std::shared_ptr<MainPoster> poster_ = std::make_shared<MainPoster>(queue_);
};

CloudProcess* DeveloperSignInTest::cloud_ = nullptr;

TEST_F(DeveloperSignInTest, TheIssuersTokenNamesTheAddressCarriesTheDigestAndSignsAPhoneIn) {
  auto nonce = SignInNonce::make();
  auto token = fetch(cloud_->url(), "ana@test", SignInNonce::digest(nonce));
  ASSERT_TRUE(token) << token.error().detail();
  auto first = token->find('.');
  // A JWT is three parts joined by dots, with the claims in the middle. For "aa.bbbb.cc" the dots
  // are at 2 and 7, so the claims are the 4 characters from 3. With no dot at all, first + 1 wraps
  // to 0 and this search fails too, so checking `second` covers both.
  auto second = token->find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  auto claims = Base64::decodeURL(token->substr(first + 1, second - first - 1));
  ASSERT_TRUE(claims);
  auto parsed = Json::parse(std::string(claims->begin(), claims->end()));
  EXPECT_EQ(parsed["email"], "ana@test");
  // The token carries the digest only; the nonce itself is first sent with the sign-in below.
  EXPECT_EQ(parsed["nonce"], SignInNonce::digest(nonce));

  auto signedIn = appleSignIn(*token, nonce, "phone-dev-1");
  ASSERT_TRUE(signedIn) << toString(signedIn.error());
  EXPECT_EQ(signedIn->deviceId, "phone-dev-1");
}

TEST_F(DeveloperSignInTest, ThePagesWorkBringsTheRunItsCallbackWhoseTokenSignsIn) {
  auto nonce = SignInNonce::make();
  auto signIn = run(nonce);
  auto callback = answer(cloud_->url(), redirectURI(), signIn.authorizeURL());
  ASSERT_TRUE(callback) << callback.error().detail();
  EXPECT_TRUE(isAppleSignInCallback(*callback));
  // The callback goes back to the same run that made the page address, because another run would
  // have a different state.
  auto token = signIn.token(*callback);
  ASSERT_TRUE(token) << toString(token.error());

  auto signedIn = appleSignIn(*token, nonce, "phone-dev-2");
  ASSERT_TRUE(signedIn) << toString(signedIn.error());
}

TEST_F(DeveloperSignInTest, EachStepThatFailsEndsTheSignInThereWithWhatItGot) {
  struct Case {
    const char* name;
    // Empty: the cloud's.
    std::string server;
    std::string redirect;
    // Empty: the run's own page address.
    std::string authorizeURL;
    Kind kind;
    // Zero where no HTTP answer came back, either because the sign-in stopped before asking or
    // because the connection was refused.
    int status;
    // Whether the cloud was asked for a token.
    bool asksForToken;
  };
  const std::string page = cloud_->url() + "/dev/authorize";
  // The rows follow the order of the steps: reading the page address, asking for the token, then
  // calling the redirect URI. The closed-port issuer expects no token request because the count is
  // the cloud's, and that attempt never reaches it. The last two rows have their token already and
  // fail at the redirect.
  const Case cases[] = {
      {"a page address without a state", "", redirectURI(), page + "?nonce=abc",
       Kind::noStateOrNonce, 0, false},
      {"a page address without a nonce", "", redirectURI(), page + "?state=S1",
       Kind::noStateOrNonce, 0, false},
      {"no issuer at the server's address", kClosedPort, redirectURI(), "", Kind::tokenRefused, 0,
       false},
      {"a redirect URI that answers without the callback", "", cloud_->url() + "/nowhere", "",
       Kind::noCallback, 404, true},
      {"a redirect URI nobody answers", "", std::string(kClosedPort) + "/callback", "",
       Kind::noCallback, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cloud is shared by the suite, so its count includes earlier tests and rows. Only the
    // difference matters: from 4, a row that asks must end at 5 and the others at 4.
    const int asked = cloud_->requestCount("POST /dev/token");
    auto signIn = run(SignInNonce::make());
    // A row's own address replaces the run's, which is how a missing state or nonce gets in.
    auto url = c.authorizeURL.empty() ? signIn.authorizeURL() : c.authorizeURL;
    auto callback = answer(c.server.empty() ? cloud_->url() : c.server, c.redirect, url);
    ASSERT_FALSE(callback);
    EXPECT_EQ(callback.error().kind, c.kind);
    EXPECT_EQ(callback.error().status, c.status);
    // A failed transfer says why; an answer's status says it all.
    EXPECT_EQ(callback.error().transport.empty(), c.status != 0 || c.kind == Kind::noStateOrNonce);
    EXPECT_EQ(cloud_->requestCount("POST /dev/token"), asked + (c.asksForToken ? 1 : 0));
  }
}

TEST_F(DeveloperSignInTest, AnAddressTheIssuerRefusesGivesItsStatusAndNoToken) {
  // The digest is well formed, so the address is the only thing left to refuse. Unlike the closed
  // port, this gives a real HTTP status, and detail() reports it.
  auto token = fetch(cloud_->url(), "not an address", SignInNonce::digest(SignInNonce::make()));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, Kind::tokenRefused);
  EXPECT_EQ(token.error().status, 400);
  EXPECT_EQ(token.error().detail(), "status 400");
}

}  // namespace
}  // namespace ombrel::test
