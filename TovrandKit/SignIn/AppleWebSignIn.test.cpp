/*
 * Tests the sign-in values without a browser or network. Requests are compared with exact text or
 * decoded items, callbacks come from tables of URLs with the outcome expected for each, and
 * endpoint choices go through real settings files in a temporary folder. A fixed state and nonce
 * make the expected requests constant, and the callback table is built around that same state.
 */
#include "TovrandKit/SignIn/AppleWebSignIn.h"

#include <unistd.h>

#include <boost/url/parse.hpp>

#include <filesystem>
#include <regex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TovrandKit/Settings/UserSettings.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel {
namespace {

using Failure = AppleWebSignIn::Failure;
using Result = std::expected<std::string, Failure>;

// Upper case, as newState produces it. The callback table holds the same value in lower case to
// show that such a state is refused.
constexpr const char* kState = "0E6A7F12-9C4B-4D2E-8F31-5A6B7C8D9E0F";
constexpr const char* kNonce = "the nonce";
// SHA-256 of "the nonce", base64url without padding.
constexpr const char* kNonceDigest = "x0Ydq747WHZe7zylnhlDlGNFBIlP67rnJmeiojzvmW4";

// Decodes with the same plus rule as the code under test, so a "+" is not mistaken for a space. A
// URL that does not parse makes value() throw, which fails the test.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> items;
  boost::urls::encoding_opts options;
  options.space_as_plus = false;
  for (auto param : boost::urls::parse_uri(url).value().params(options)) {
    items.emplace_back(param.key, param.value);
  }
  return items;
}

TEST(AppleWebSignIn, AuthorizeURLHasTheSevenItemsInOrderWithTheNoncesDigestOnly) {
  AppleWebSignIn signIn(kState, kNonce);
  // Comparing the whole text fixes the encoding as well as the order: the space in the response
  // type becomes %20, while the colon and slashes of the redirect stay bare.
  EXPECT_EQ(signIn.authorizeURL(),
            std::string("https://appleid.apple.com/auth/authorize"
                        "?client_id=com.ombrel.signin"
                        "&redirect_uri=https://api.ombrel.app/v1/auth/apple/callback"
                        "&response_type=code%20id_token"
                        "&response_mode=form_post"
                        "&scope=email"
                        "&state=") +
                kState + "&nonce=" + kNonceDigest);
}

// Another provider there is an OpenID Connect issuer, which must be asked for "openid".
TEST(AppleWebSignIn, DeveloperEndpointsKeepTheirQueryAndEncodeTheRedirect) {
  // The endpoint brings its own query and a fragment, and the redirect contains "?", "&", a space
  // and "#", each of which could break the outer URL if copied in unencoded.
  AppleWebSignIn signIn(kState, kNonce,
                        {"http://127.0.0.1:8080/dev/authorize?email=a%40b.example#top",
                         "http://127.0.0.1:8080/cb?x=1&y=a b#f"});
  auto url = signIn.authorizeURL();
  // A bare "#" would cut off the items after it. This covers both sources: "#top" must be dropped
  // and the redirect's "#f" must be encoded.
  EXPECT_EQ(url.find('#'), std::string::npos) << url;
  using Items = std::vector<std::pair<std::string, std::string>>;
  // The redirect has to come back as one item. Had its "&" stayed bare, "y" would show up as an
  // extra item of its own.
  EXPECT_EQ(queryItems(url), (Items{{"email", "a@b.example"},
                                    {"client_id", "com.ombrel.signin"},
                                    {"redirect_uri", "http://127.0.0.1:8080/cb?x=1&y=a b#f"},
                                    {"response_type", "code id_token"},
                                    {"response_mode", "form_post"},
                                    {"scope", "openid email"},
                                    {"state", kState},
                                    {"nonce", kNonceDigest}}));
}

TEST(AppleWebSignIn, NewStatesAreDistinctUpperCaseUUIDs) {
  auto first = AppleWebSignIn::newState();
  auto second = AppleWebSignIn::newState();
  // The fixed 4 is the UUID version for random ones, and the digit limited to 8, 9, A or B carries
  // the variant.
  std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_TRUE(std::regex_match(second, uuid)) << second;
  EXPECT_NE(first, second);
}

// `expected` holds either a token or a failure, so a single table covers both outcomes and `what`
// names the row when a check fails.
struct CallbackCase {
  const char* what;
  std::string url;
  Result expected;
};

// `rest` is appended as it is, so it must start with "&" to add an item or "#" to add a fragment;
// empty leaves the state alone.
std::string withState(const std::string& rest) {
  return std::string("ombrel-mac://auth?state=") + kState + rest;
}

// The rows are grouped by outcome: tokens, state mismatches, reported errors, then missing tokens.
// The last three groups follow the order of the checks in token, and rows that meet two conditions
// at once, such as a wrong state with an error, show which check wins.
std::vector<CallbackCase> callbackCases() {
  // 1 << 20 is 1,048,576 characters, which must come back whole.
  std::string hugeToken(1 << 20, 'x');
  std::string manyItems = withState("&id_token=first");
  // Each of the 20,000 rounds adds two items, 40,000 in all, and none may displace the first state
  // or the first token.
  for (int i = 0; i < 20000; ++i) manyItems += "&state=other&id_token=later";
  // The unparsable row carries the right state, yet expects a mismatch: its bare space spoils the
  // whole URL, so not even the items before it are read. The empty string gets the same answer by
  // another path, since it parses as a relative reference without a query.
  return {
      {"a token", withState("&id_token=eyJ.a.b"), "eyJ.a.b"},
      {"items in another order", std::string("ombrel-mac://auth?id_token=t&state=") + kState, "t"},
      {"percent-encoded names and values",
       std::string("ombrel-mac://auth?st%61te=") + kState + "&id%5Ftoken=a%2Eb%20c%26d", "a.b c&d"},
      {"a plus stays a plus", withState("&id_token=a+b"), "a+b"},
      {"a fragment after the query", withState("&id_token=t#frag"), "t"},
      {"empty items around", "ombrel-mac://auth?&&state=" + std::string(kState) + "&&id_token=t&",
       "t"},
      {"the first state counts", withState("&state=other&id_token=t"), "t"},
      {"the first token counts", withState("&id_token=first&id_token=second"), "first"},
      {"a megabyte token", withState("&id_token=" + hugeToken), hugeToken},
      {"forty thousand duplicates", manyItems, "first"},
      {"the scheme is not checked here", std::string("https://x/?state=") + kState + "&id_token=t",
       "t"},
      {"a relative reference", std::string("?state=") + kState + "&id_token=t", "t"},

      {"no query", "ombrel-mac://auth", std::unexpected(Failure::stateMismatch())},
      {"an empty query before a fragment", "ombrel-mac://auth?#state=x",
       std::unexpected(Failure::stateMismatch())},
      {"state only in the fragment", std::string("ombrel-mac://auth?id_token=t#state=") + kState,
       std::unexpected(Failure::stateMismatch())},
      {"no state", "ombrel-mac://auth?id_token=t", std::unexpected(Failure::stateMismatch())},
      {"a state without a value", "ombrel-mac://auth?state&id_token=t",
       std::unexpected(Failure::stateMismatch())},
      {"an empty state", "ombrel-mac://auth?state=&id_token=t",
       std::unexpected(Failure::stateMismatch())},
      {"a state in lower case",
       "ombrel-mac://auth?state=0e6a7f12-9c4b-4d2e-8f31-5a6b7c8d9e0f&id_token=t",
       std::unexpected(Failure::stateMismatch())},
      {"a wrong first state",
       std::string("ombrel-mac://auth?state=x&state=") + kState + "&id_token=t",
       std::unexpected(Failure::stateMismatch())},
      {"a wrong state with an error", "ombrel-mac://auth?state=x&error=user_cancelled_authorize",
       std::unexpected(Failure::stateMismatch())},
      {"a name that differs in case",
       std::string("ombrel-mac://auth?State=") + kState + "&id_token=t",
       std::unexpected(Failure::stateMismatch())},
      {"an unparsable URL", withState("&id_token=a b"), std::unexpected(Failure::stateMismatch())},
      {"an empty string", "", std::unexpected(Failure::stateMismatch())},

      {"the user cancelled", withState("&error=user_cancelled_authorize"),
       std::unexpected(Failure::cancelled())},
      {"an encoded cancellation", withState("&error=user%5Fcancelled%5Fauthorize"),
       std::unexpected(Failure::cancelled())},
      {"an error beside a token", withState("&error=invalid_request&id_token=t"),
       std::unexpected(Failure::apple("invalid_request"))},
      {"a cancellation in other case", withState("&error=User_cancelled_authorize"),
       std::unexpected(Failure::apple("User_cancelled_authorize"))},
      {"an error without a value", withState("&error"), std::unexpected(Failure::apple(""))},
      {"the first error counts", withState("&error=server_error&error=user_cancelled_authorize"),
       std::unexpected(Failure::apple("server_error"))},

      {"no token", withState(""), std::unexpected(Failure::missingToken())},
      {"an empty token", withState("&id_token="), std::unexpected(Failure::missingToken())},
      {"a token without a value", withState("&id_token"), std::unexpected(Failure::missingToken())},
      {"an empty first token", withState("&id_token=&id_token=t"),
       std::unexpected(Failure::missingToken())},
  };
}

TEST(AppleWebSignIn, CallbackURLsGiveTheTokenOrTheFailure) {
  AppleWebSignIn signIn(kState, kNonce);
  for (const auto& c : callbackCases()) {
    auto result = signIn.token(c.url);
    if (c.expected) {
      // Compares the complete results, so a failure where a token was expected is reported here as
      // well.
      EXPECT_EQ(result, c.expected) << c.what;
    } else {
      // Must stop the test when a token came back, because calling error() on a result that holds
      // a value is undefined.
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), c.expected.error())
          << c.what << ": " << toString(result.error()) << " instead of "
          << toString(c.expected.error());
    }
  }
}

TEST(AppleWebSignIn, ACallbackForOneStateCannotSatisfyAnother) {
  AppleWebSignIn first(AppleWebSignIn::newState(), SignInNonce::make());
  AppleWebSignIn second(AppleWebSignIn::newState(), SignInNonce::make());
  // Carries a token and the state of `first` only. The second sign-in has to refuse it on the
  // state alone, although the token is there to be read.
  auto callback = "ombrel-mac://auth?state=" + first.state() + "&id_token=t";
  EXPECT_EQ(first.token(callback), Result("t"));
  EXPECT_EQ(second.token(callback), Result(std::unexpected(Failure::stateMismatch())));
}

TEST(AppleWebSignIn, FailuresAreEqualByCaseAndAppleValue) {
  EXPECT_EQ(Failure::apple("a"), Failure::apple("a"));
  EXPECT_NE(Failure::apple("a"), Failure::apple("b"));
  EXPECT_NE(Failure::cancelled(), Failure::missingToken());
  // An empty Apple text is still the apple case. The variant compares which case it holds before
  // the content, so it does not equal a case that has no content.
  EXPECT_NE(Failure::apple(""), Failure::stateMismatch());
}

// The two functions answer independently: one looks at the scheme, the other at the query. An
// https URL is therefore no callback but still yields its state, and a URL with a bare space fails
// both because neither can parse it.
TEST(AppleWebSignIn, CallbackSchemeAndStateAreReadWithoutTheToken) {
  struct Case {
    std::string url;
    bool isCallback;
    // No value means the URL gave no state to read; an empty string means "state=" was there with
    // nothing after it.
    std::optional<std::string> state;
  };
  std::vector<Case> cases{
      {"ombrel-mac://auth?state=S&id_token=t", true, "S"},
      {"OMBREL-MAC://auth?State=S&state=T&state=U", true, "T"},
      {"ombrel-mac:?state=", true, ""},
      {"ombrel-mac://auth?state", true, std::nullopt},
      {"ombrel-mac://auth", true, std::nullopt},
      {"ombrel-macx://auth?state=S", false, "S"},
      {"ombrel://pair?state=S", false, "S"},
      {"https://api.ombrel.app/v1/auth/apple/callback?state=S", false, "S"},
      {"?state=S", false, "S"},
      {"ombrel-mac://auth?state=a b", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAppleSignInCallback(c.url), c.isCallback) << c.url;
    EXPECT_EQ(callbackState(c.url), c.state) << c.url;
  }
}

class EndpointsFromSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("ombrel-signin-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a folder of this
    // name, whose settings would be loaded as if they belonged to this test.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(EndpointsFromSettings, ReplaceOnlyWhatIsPresentAndUsable) {
  struct Case {
    const char* what;
    // A null means the setting is not written at all. Other JSON is stored with its own type, so
    // true and 42 test how a value that is not a string is handled.
    Json authorize;
    Json redirect;
    AppleWebSignIn::Endpoints expected;
  };
  auto builtIn = AppleWebSignIn::Endpoints::builtIn();
  // The rows with a single setting check that the other endpoint stays built in. In the row with
  // both, the blank and tab around the redirect are expected to vanish, while %40 in the
  // authorization address stays encoded.
  std::vector<Case> cases{
      {"neither", nullptr, nullptr, builtIn},
      {"both",
       "http://127.0.0.1:9/dev/authorize?email=a%40b",
       " http://127.0.0.1:9/cb\t",
       {"http://127.0.0.1:9/dev/authorize?email=a%40b", "http://127.0.0.1:9/cb"}},
      {"the authorization endpoint alone",
       "https://idp.test/auth",
       nullptr,
       {"https://idp.test/auth", builtIn.redirectURI}},
      {"the redirect alone",
       nullptr,
       "http://[::1]:9/cb",
       {builtIn.authorizeURL, "http://[::1]:9/cb"}},
      {"wrong types", true, 42, builtIn},
      {"unusable text", "ftp://idp.test/auth", "not a url", builtIn},
      {"empty text", "", "  ", builtIn},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, 0, 1, 2 and so on, because the constructor loads whatever
    // file it finds and would otherwise pick up the settings of the case before. The folder need
    // not exist: the first set creates it.
    UserSettings settings(folder_ / std::to_string(n++) / "settings.json");
    if (!c.authorize.is_null()) settings.set(UserSettings::kAppleAuthorizeURL, c.authorize);
    if (!c.redirect.is_null()) settings.set(UserSettings::kAppleRedirectURI, c.redirect);
    EXPECT_EQ(AppleWebSignIn::Endpoints::fromSettings(settings), c.expected) << c.what;
  }
  // Spelled out as literals because the table takes its expectations from builtIn() itself and
  // would follow a changed constant without failing.
  EXPECT_EQ(builtIn.authorizeURL, "https://appleid.apple.com/auth/authorize");
  EXPECT_EQ(builtIn.redirectURI, "https://api.ombrel.app/v1/auth/apple/callback");
}

}  // namespace
}  // namespace ombrel
