// Sign-in with the identity tokens of configured OpenID Connect issuers against a real
// ombrel-cloud: issuers of the test's own over loopback HTTP (discovery, key sets, rotation,
// documents that must not be trusted) and the developer issuer's OpenID Connect face.
#include <strings.h>

#include <ctime>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "TestIssuer.h"
#include "TovrandCloud/DevIssuer.h"
#include "TovrandCloud/FormBody.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/SignIn/AppleWebSignIn.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel::test {
namespace {

using cloud::DevIssuer;

// cloudTrusting configures this client id for its issuers and Signer::claims puts it in "aud", so
// an unchanged token is meant for the service under test.
constexpr const char* kClientId = "ombrel-family";

// Gives one comparable string for each outcome: "transport" when no reply came, the "error" member
// when the body is an object that has one, and "" for everything else.
std::string errorCode(const HttpResult& reply) {
  if (!reply) return "transport";
  // The false turns exceptions off: a body that is not JSON parses to a discarded value, which is
  // not an object, so an HTML page yields "" instead of ending the test.
  auto json = Json::parse(reply->body, nullptr, false);
  return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
}

// Takes the raw nonce, while the token carries its SignInNonce::digest; the service has to match
// the two. The public key is the same for every device, so only the id and the name built from it
// tell devices apart.
std::string signInBody(const std::string& token, const std::string& nonce,
                       const std::string& deviceId) {
  return Json{{"identityToken", token},
              {"nonce", nonce},
              {"device",
               {{"id", deviceId},
                {"name", "Test " + deviceId},
                {"kind", "phone"},
                {"publicKey", fakePublicKey()}}}}
      .dump();
}

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Starts a service that accepts tokens of these issuers. The pointers must not be null, and what
// an issuer should serve to the first fetch has to be set up before this call, because the service
// fetches keys as it starts.
std::unique_ptr<CloudProcess> cloudTrusting(const std::vector<const TestIssuer*>& issuers,
                                            std::vector<std::string> extra = {}) {
  CloudProcess::Options o;
  // With dev off, start leaves out --dev, so the sign-ins rest on the configured issuers and not
  // on the service's own developer mode.
  o.dev = false;
  for (const auto* issuer : issuers) {
    // Each issuer URL is followed by its own client id. Two issuers give four further pairs' worth
    // of words, eight arguments in all, after whatever the caller passed in extra.
    extra.insert(extra.end(), {"--oidc-issuer", issuer->url(), "--oidc-client-id", kClientId});
  }
  o.extraArguments = std::move(extra);
  return CloudProcess::start(o);
}

// An issuer's token with these claims changed (a null value drops the claim).
struct Signer {
  // Held by reference: the DevIssuer must outlive the Signer.
  const DevIssuer& keys;
  // Goes into "iss" as it stands. The service compares it exactly, so even a trailing slash makes
  // it another issuer.
  std::string issuer;
  std::string nonceDigest;

  // Starts from a set of claims the service accepts and lays the changes over it, so a test names
  // just the claim it is about. The times are taken at each call: the token is issued now and runs
  // out in 600 seconds. Without a change of "sub" the tokens all speak for user-1.
  [[nodiscard]] Json claims(const Json& changes = Json::object()) const {
    Json c{{"iss", issuer},   {"aud", kClientId},     {"exp", now() + 600}, {"iat", now()},
           {"sub", "user-1"}, {"nonce", nonceDigest}, {"email", "u@test"}};
    for (const auto& [name, value] : changes.items()) {
      // Null means removal, so a claim whose value is null cannot be made this way. {"iat",
      // nullptr} gives a token with no issue time at all.
      if (value.is_null()) {
        c.erase(name);
      } else {
        c[name] = value;
      }
    }
    return c;
  }
  // A DevIssuer holds two keys with separate ids. The header has to pair kid() with RS256 and
  // ecKid() with ES256, since the service looks the key up by that id.
  [[nodiscard]] std::string rs256(const Json& changes = Json::object()) const {
    return keys.sign(Json{{"kid", keys.kid()}, {"alg", "RS256"}}, claims(changes));
  }
  [[nodiscard]] std::string es256(const Json& changes = Json::object()) const {
    return keys.signES256(Json{{"kid", keys.ecKid()}, {"alg", "ES256"}}, claims(changes));
  }
};

// One token and the HTTP status its sign-in must get; the name labels failures and is the key
// under which the account is kept.
struct TokenCase {
  const char* name;
  std::string token;
  int status;
};

// Sends good and bad tokens to one running service, in order and all with one nonce, then compares
// the accounts and reads the log. Sharing the service matters: the replay case can fail only
// because an earlier case used the same token.
TEST(CloudOidc, AnIssuersTokensSignInAndEveryFailedCheckIs401WithALogLine) {
  auto keys = *DevIssuer::create();
  auto forger = *DevIssuer::create();
  TestIssuer issuer;
  issuer.serveDiscovery();
  issuer.serveKeys({&keys});
  // The provider's key set holds the same keys: its accounts must stay apart all the same.
  auto folder = makeScratchFolder("ombrel-jwks");
  auto jwks = folder / "keys.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service is started with its path.
  std::ofstream(jwks) << keys.publicJwks().dump();
  auto cloud = cloudTrusting({&issuer}, {"--apple-jwks", jwks.string()});

  auto nonce = SignInNonce::make();
  Signer sign{keys, issuer.url(), SignInNonce::digest(nonce)};
  auto rsGood = sign.rs256();
  auto noneHeader = Base64::encodeURL(toBytes(R"({"alg":"none"})"));
  auto hsHeader = Base64::encodeURL(toBytes(R"({"alg":"HS256","kid":")" + keys.kid() + "\"}"));
  // Cuts out the payload with its leading dot: "h.p.s" has dots at 1 and 3, so this returns ".p".
  // Putting another header in front and "." behind gives "other.p.", a token with an empty
  // signature.
  auto payloadOf = [](const std::string& token) {
    return token.substr(token.find('.'), token.rfind('.') - token.find('.'));
  };
  // The order counts: "RS256" must come before "replayed", which sends the same string again. The
  // tokens are all signed while this array is built, before the first request goes out.
  const TokenCase cases[] = {
      // The first sign-in may find the keys still on their way: it waits for them.
      {"RS256", rsGood, 200},
      {"ES256", sign.es256({{"sub", "user-2"}}), 200},
      {"audience in an array with azp",
       sign.es256({{"sub", "user-3"}, {"aud", Json::array({"x", kClientId})}, {"azp", kClientId}}),
       200},
      {"replayed", rsGood, 401},
      {"an issuer not configured", sign.rs256({{"iss", "https://id.example.org"}}), 401},
      {"the issuer with a trailing slash", sign.rs256({{"iss", issuer.url() + "/"}}), 401},
      {"another client's", sign.es256({{"aud", "someone-else"}}), 401},
      {"azp of another client", sign.es256({{"azp", "someone-else"}}), 401},
      {"expired", sign.es256({{"exp", now() - 3600}}), 401},
      {"issued in the future", sign.es256({{"iat", now() + 3600}}), 401},
      {"no issue time", sign.es256({{"iat", nullptr}}), 401},
      {"no nonce", sign.es256({{"nonce", nullptr}}), 401},
      {"another sign-in's nonce", sign.es256({{"nonce", SignInNonce::digest(SignInNonce::make())}}),
       401},
      {"alg none", noneHeader + payloadOf(sign.rs256({{"sub", "user-4"}})) + ".", 401},
      {"HS256", hsHeader + payloadOf(sign.rs256({{"sub", "user-4"}})) + ".c2ln", 401},
      {"signed by another key under the issuer's kid",
       forger.signES256(Json{{"kid", keys.ecKid()}, {"alg", "ES256"}}, sign.claims()), 401},
      {"no subject", sign.es256({{"sub", nullptr}}), 401},
  };
  // Account ids by case name, filled in for accepted tokens only.
  std::map<std::string, std::string> accounts;
  int device = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case signs in as a new device, phone-1, phone-2 and so on, so no result depends on a
    // device registered by an earlier case.
    auto reply = cloud->request("POST", "/v1/auth/apple",
                                signInBody(c.token, nonce, "phone-" + std::to_string(++device)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 401) {
      EXPECT_EQ(errorCode(reply), "invalid_token");
    }
    if (reply->status == 200) accounts[c.name] = Json::parse(reply->body)["accountId"];
  }
  // user-1 and user-2 come from one issuer, so the subject alone must keep them apart.
  EXPECT_NE(accounts["RS256"], accounts["ES256"]);

  // The same subject through the issuer finds the same account; through the provider another.
  auto again =
      cloud->request("POST", "/v1/auth/apple", signInBody(sign.es256(), nonce, "phone-again"));
  // This is a newly signed ES256 token, so it is no replay of the RS256 one, although subject and
  // nonce are the same. Reusing a nonce is therefore not what the replay check refuses.
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(Json::parse(again->body)["accountId"], accounts["RS256"]);
  // Subject, nonce and signing key stay as they were; just "iss" and "aud" become the provider's.
  // If the accounts differ, it is because the issuer is part of an account's identity.
  Json appleClaims = sign.claims();
  appleClaims["iss"] = "https://appleid.apple.com";
  appleClaims["aud"] = "com.ombrel.signin";
  auto apple =
      cloud->request("POST", "/v1/auth/apple",
                     signInBody(keys.sign(Json{{"kid", keys.kid()}, {"alg", "RS256"}}, appleClaims),
                                nonce, "phone-apple"));
  ASSERT_EQ(apple->status, 200) << apple->body;
  EXPECT_NE(Json::parse(apple->body)["accountId"], accounts["RS256"]);

  auto log = cloud->log();
  // The client sees the same "invalid_token" for each refusal, so the log is the one place where
  // the reasons can be told apart.
  for (const char* reason :
       {"used before", "wrong audience", "expired", "no issue time, or one in the future",
        "nonce does not match", "algorithm not accepted", "signature does not verify"}) {
    EXPECT_NE(log.find("identity token refused: " + std::string(reason)), std::string::npos)
        << reason << "\n"
        << log;
  }
  EXPECT_NE(log.find("(issuer " + issuer.url() + ")"), std::string::npos);
  // The raw nonce proves that a sign-in belongs to whoever started it, so it must not reach the
  // log. The loop below holds the token signatures to the same rule.
  EXPECT_EQ(log.find(nonce), std::string::npos);
  for (const auto& c : cases) {
    auto signature = c.token.substr(c.token.rfind('.') + 1);
    // Short signatures are skipped because they prove nothing: the "alg none" token has an empty
    // one, and searching for an empty string succeeds at position 0 of any log.
    if (signature.size() > 20) {
      EXPECT_EQ(log.find(signature.substr(0, 20)), std::string::npos) << c.name;
    }
  }
  std::filesystem::remove_all(folder);
}

// Follows the number of key set requests each issuer receives. The steps depend on one another and
// on running within a minute of the fetch that the first unknown key id causes.
TEST(CloudOidc, AKeyRotatedInIsFetchedOnItsFirstTokenAndKeysAreFetchedAtMostOnceAMinute) {
  auto first = *DevIssuer::create();
  auto rotated = *DevIssuer::create();
  auto later = *DevIssuer::create();
  // Each issuer has its own path, which shows up in the request counts below.
  TestIssuer rotating("/rotating");
  TestIssuer unaware("/unaware");
  for (auto* issuer : {&rotating, &unaware}) {
    issuer->serveDiscovery();
    issuer->serveKeys({&first});
  }
  auto cloud = cloudTrusting({&rotating, &unaware});
  // Every call makes a new nonce and uses the device name as subject, so a 401 can only come from
  // the key. The es256 flag chooses which of the issuer's two key ids the token names.
  auto signInWith = [&](const TestIssuer& issuer, const DevIssuer& keys, bool es256,
                        const std::string& device) {
    auto nonce = SignInNonce::make();
    Signer sign{keys, issuer.url(), SignInNonce::digest(nonce)};
    auto token = es256 ? sign.es256({{"sub", device}}) : sign.rs256({{"sub", device}});
    return cloud->request("POST", "/v1/auth/apple", signInBody(token, nonce, device))->status;
  };
  EXPECT_EQ(signInWith(rotating, first, true, "p1"), 200);

  // The issuer rotates its keys: the first token under a new key id fetches them again.
  rotating.serveKeys({&first, &rotated});
  // The set fetched at start holds only the keys of "first", so this id is unknown and causes one
  // more fetch: one at start plus one here makes the 2 expected below.
  EXPECT_EQ(signInWith(rotating, rotated, false, "p2"), 200);
  EXPECT_EQ(rotating.requests("/rotating/jwks"), 2);
  // Unknown key ids are anyone's to send: not fetched again within the minute.
  rotating.serveKeys({&first, &rotated, &later});
  // The issuer does publish this key by now, but the last fetch was moments ago. The token is
  // refused with the keys at hand instead of causing a third fetch.
  EXPECT_EQ(signInWith(rotating, later, true, "p3"), 401);
  // This names the ES256 key of "rotated", an id not used before. It came with the second fetch,
  // so it is known without another one, and the refusal just before has not disturbed the stored
  // keys.
  EXPECT_EQ(signInWith(rotating, rotated, true, "p4"), 200);
  EXPECT_EQ(rotating.requests("/rotating/jwks"), 2);
  // Discovery once: a rotation changes keys, not the document.
  EXPECT_EQ(rotating.requests("/rotating/.well-known/openid-configuration"), 1);

  // A key the issuer does not publish stays unknown after the fetch it causes, and the rate
  // holds when it does appear.
  EXPECT_EQ(signInWith(unaware, later, false, "p5"), 401);
  // One fetch at start and one caused by the unknown id, which did not find it.
  EXPECT_EQ(unaware.requests("/unaware/jwks"), 2);
  unaware.serveKeys({&first, &later});
  // Now the key is published, yet the fetch for p5 still counts against the minute, so the answer
  // stays 401 and the count stays 2.
  EXPECT_EQ(signInWith(unaware, later, false, "p6"), 401);
  EXPECT_EQ(unaware.requests("/unaware/jwks"), 2);

  auto log = cloud->log();
  EXPECT_NE(
      log.find("identity token refused: signed with an unknown key (issuer " + unaware.url() + ")"),
      std::string::npos)
      << log;
}

// Keeps the key set response back, so that a sign-in is stuck on it, and checks that other
// requests are answered meanwhile.
TEST(CloudOidc, ASignInWaitsForKeysOnTheirWayWhileTheServiceAnswersEveryoneElse) {
  auto keys = *DevIssuer::create();
  TestIssuer issuer;
  issuer.serveDiscovery();
  issuer.serveKeys({&keys});
  // The hold has to be in place before the service starts, because its first key fetch begins at
  // start and would otherwise be over before the sign-in arrives.
  issuer.hold("/realm/jwks");
  auto cloud = cloudTrusting({&issuer});
  auto nonce = SignInNonce::make();
  Signer sign{keys, issuer.url(), SignInNonce::digest(nonce)};
  // CloudProcess::request blocks until the reply is there, so it needs a thread of its own. The
  // async policy matters: a deferred call would not run before get(), and the loop below would
  // wait for a request never sent.
  auto signIn = std::async(std::launch::async, [&] {
    return cloud->request("POST", "/v1/auth/apple", signInBody(sign.es256(), nonce, "phone-1"));
  });
  // Once the service has the sign-in, its one I/O thread is not waiting with it.
  for (int i = 0; i < 500 && cloud->requestCount("POST /v1/auth/apple") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(cloud->requestCount("POST /v1/auth/apple"), 1);
  for (int i = 0; i < 3; ++i) {
    // Sent without a bearer token, so 401 is the proper answer; what matters is that one arrives
    // while the keys are held back.
    auto other = cloud->request("GET", "/v1/devices");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 401);
  }
  // A zero wait only looks at the state: timeout means the sign-in is still pending, so the
  // requests above really ran beside it.
  EXPECT_EQ(signIn.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  issuer.release("/realm/jwks");
  auto reply = signIn.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // It joined the fetch at start rather than starting one of its own.
  EXPECT_EQ(issuer.requests("/realm/jwks"), 1);
}

// One way for an issuer to publish something unusable. "serve" sets up its documents, and "logged"
// is text that must follow the issuer's URL in the service's log.
struct DocumentCase {
  const char* name;
  std::function<void(TestIssuer&)> serve;
  const char* logged;
};

// Configures all the broken issuers in one service, one per case, then signs in with a well-formed
// token of each. The answer must be 503, not 401: without keys the service cannot say whether the
// token is good.
TEST(CloudOidc, AnIssuerWhoseDocumentsCannotBeTrustedSignsNobodyInAndSaysSo) {
  auto keys = *DevIssuer::create();
  const DocumentCase cases[] = {
      {"discovery names another issuer",
       [](TestIssuer& t) { t.serveDiscovery("http://127.0.0.1:1/someone-else"); },
       "discovery failed: its \"issuer\" is not"},
      {"discovery names the issuer with a trailing slash",
       [](TestIssuer& t) { t.serveDiscovery(t.url() + "/"); }, "its \"issuer\" is not"},
      {"keys over http off this machine",
       [](TestIssuer& t) {
         // The "issuer" is right here, so only the address of the keys is at fault. It is outside
         // loopback, and plain http is accepted on loopback only.
         t.serve("/realm/.well-known/openid-configuration", 200,
                 Json{{"issuer", t.url()}, {"jwks_uri", "http://192.0.2.1/jwks"}}.dump());
       },
       "its \"jwks_uri\" may use http on a loopback address only"},
      {"discovery not JSON",
       [](TestIssuer& t) { t.serve("/realm/.well-known/openid-configuration", 200, "<html>"); },
       "discovery failed: not a JSON object"},
      {"discovery missing", [](TestIssuer&) {}, "discovery failed: status 404"},
      {"key set unreadable",
       [](TestIssuer& t) {
         t.serveDiscovery();
         // The entry has a modulus "n" but no exponent "e", so no RSA key can be made of it. The
         // log names it by its place in the array, key 0.
         t.serve("/realm/jwks", 200, R"({"keys": [{"kty": "RSA", "kid": "k", "n": "AQAB"}]})");
       },
       "keys not fetched: key 0"},
      {"key set whose key id would start a log line of its own",
       [](TestIssuer& t) {
         t.serveDiscovery();
         // In the raw string the \n is a JSON escape, which parsing turns into a real line break.
         // The log must show it as "?", or the rest of the key id would look like an entry of the
         // service's own.
         t.serve("/realm/jwks", 200,
                 R"({"keys": [{"kty": "RSA", "kid": "k\nerror [api] forged", "n": "AQAB"}]})");
       },
       "(\"k?error [api] forged\")"},
      {"key set too large",
       [](TestIssuer& t) {
         t.serveDiscovery();
         // Leading spaces are legal in JSON, so two megabytes of them make the document large
         // without making its syntax wrong.
         t.serve("/realm/jwks", 200, std::string(2 * 1024 * 1024, ' ') + "{}");
       },
       "keys not fetched:"},
  };
  // Owned through pointers, so each TestIssuer stays at its address while the vector grows;
  // "configured" holds those addresses.
  std::vector<std::unique_ptr<TestIssuer>> issuers;
  std::vector<const TestIssuer*> configured;
  for (const auto& c : cases) {
    issuers.push_back(std::make_unique<TestIssuer>());
    // Good keys, unless a case replaces them: behind a document that cannot be trusted they
    // are not trusted either.
    issuers.back()->serveKeys({&keys});
    // Runs after serveKeys so that a case can replace the key set. Cases that only break discovery
    // leave good keys behind it, which must not help them.
    c.serve(*issuers.back());
    configured.push_back(issuers.back().get());
  }
  auto cloud = cloudTrusting(configured);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto nonce = SignInNonce::make();
    // The token is signed with the keys published by default and has valid claims, so the issuer's
    // documents are the only reason to turn it down.
    Signer sign{keys, issuers[i]->url(), SignInNonce::digest(nonce)};
    auto reply = cloud->request("POST", "/v1/auth/apple",
                                signInBody(sign.es256(), nonce, "p" + std::to_string(i)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(errorCode(reply), "issuer_unavailable");
    auto log = cloud->log();
    // Each issuer has its own URL, so this finds the first entry about the present one, and the
    // search for the reason starts there instead of at the top of the log.
    auto at = log.find("issuer " + issuers[i]->url() + ": ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(cases[i].logged, at), std::string::npos) << log;
  }
  // A document naming another issuer is not followed to its keys.
  EXPECT_EQ(issuers[0]->requests("/realm/jwks"), 0);
  EXPECT_NE(cloud->log().find("identity token refused: no keys of issuer"), std::string::npos);
}

// Runs two services: one in developer mode as the issuer, and one without it that trusts the
// first. Tokens are obtained from the token endpoint and from the authorization page, then tried
// on the second.
TEST(CloudOidc, TheDeveloperIssuerServesDiscoveryAndKeysLikeAProvider) {
  auto issuerCloud = CloudProcess::start();
  auto issuerURL = issuerCloud->url() + "/dev/oidc";
  auto discovery = issuerCloud->request("GET", "/dev/oidc/.well-known/openid-configuration");
  ASSERT_EQ(discovery->status, 200);
  auto document = Json::parse(discovery->body);
  EXPECT_EQ(document["issuer"], issuerURL);
  EXPECT_EQ(document["jwks_uri"], issuerURL + "/jwks");
  EXPECT_EQ(document["authorization_endpoint"], issuerURL + "/authorize");

  CloudProcess::Options o;
  o.dev = false;
  o.extraArguments = {"--oidc-issuer", issuerURL, "--oidc-client-id", "ombrel-web"};
  auto cloud = CloudProcess::start(o);

  // A token from the issuer's token endpoint, ES256.
  auto nonce = SignInNonce::make();
  // The address is "A@test" here and "a@test" on the page below. The equal account ids expected
  // further down need the issuer to give both spellings the same subject.
  auto issued = issuerCloud->request("POST", "/dev/oidc/token",
                                     Json{{"email", "A@test"},
                                          {"nonce", SignInNonce::digest(nonce)},
                                          {"client_id", "ombrel-web"},
                                          {"alg", "ES256"}}
                                         .dump());
  ASSERT_EQ(issued->status, 200) << issued->body;
  auto token = Json::parse(issued->body)["id_token"].get<std::string>();
  auto first = cloud->request("POST", "/v1/auth/apple", signInBody(token, nonce, "phone-1"));
  ASSERT_EQ(first->status, 200) << first->body;

  // Through its authorization page, as a browser would, RS256: the same person, the same account.
  auto webNonce = SignInNonce::make();
  auto redirect = cloud->url() + "/v1/auth/apple/web/callback";
  // The answer is not a redirect but a page with a form, as response_mode=form_post asks, so the
  // token has to be read out of the HTML.
  auto answer = issuerCloud->request(
      "POST", "/dev/oidc/authorize",
      "client_id=ombrel-web&redirect_uri=" + cloud::FormBody::encode(redirect) +
          "&response_type=id_token&response_mode=form_post&scope=openid+email&state=S&nonce=" +
          SignInNonce::digest(webNonce) + "&email=a%40test");
  ASSERT_EQ(answer->status, 200) << answer->body;
  std::smatch found;
  // The character class covers the base64url alphabet and the dots between a token's three parts;
  // group 1 is the token without its quotes.
  ASSERT_TRUE(std::regex_search(answer->body, found,
                                std::regex("name=\"id_token\" value=\"([A-Za-z0-9_.-]+)\"")));
  auto second =
      cloud->request("POST", "/v1/auth/apple", signInBody(found[1].str(), webNonce, "phone-2"));
  ASSERT_EQ(second->status, 200) << second->body;
  EXPECT_EQ(Json::parse(second->body)["accountId"], Json::parse(first->body)["accountId"]);

  // Its tokens for another client, and its provider-like tokens, sign nobody in here.
  auto otherNonce = SignInNonce::make();
  // This token is good in itself, but its audience is "x" and the service is configured for
  // "ombrel-web".
  auto forOther = issuerCloud->request(
      "POST", "/dev/oidc/token",
      Json{{"email", "a@test"}, {"nonce", SignInNonce::digest(otherNonce)}, {"client_id", "x"}}
          .dump());
  auto other = cloud->request(
      "POST", "/v1/auth/apple",
      signInBody(Json::parse(forOther->body)["id_token"].get<std::string>(), otherNonce, "p3"));
  EXPECT_EQ(other->status, 401);
  // This endpoint takes no client id and issues in the provider's manner, so the configured OpenID
  // Connect issuer does not vouch for its tokens.
  auto appleLike = issuerCloud->request(
      "POST", "/dev/token",
      Json{{"email", "a@test"}, {"nonce", SignInNonce::digest(otherNonce)}}.dump());
  auto apple = cloud->request(
      "POST", "/v1/auth/apple",
      signInBody(Json::parse(appleLike->body)["id_token"].get<std::string>(), otherNonce, "p4"));
  EXPECT_EQ(apple->status, 401);
  // Exactly two: the tokens just refused. The two accepted sign-ins must leave no such line.
  EXPECT_EQ(countOf(cloud->log(), "identity token refused"), 2) << cloud->log();
}

// Header names are compared without regard to case, as HTTP requires. With no reply or no such
// header the result is empty, so a comparison fails readably instead of crashing.
std::string locationOf(const HttpResult& reply) {
  if (!reply) return {};
  for (const auto& [key, value] : reply->headers) {
    if (strcasecmp(key.c_str(), "Location") == 0) return value;
  }
  return {};
}

// Walks the browser's whole route by hand: neutral path, issuer page, callback, app page and
// sign-in. The end covers what the two start paths answer for an unknown issuer, a missing nonce
// or no issuer at all.
TEST(CloudOidc, TheWebCompanionSignsInThroughTheConfiguredIssuer) {
  auto issuerCloud = CloudProcess::start();
  auto issuerURL = issuerCloud->url() + "/dev/oidc";
  CloudProcess::Options o;
  o.dev = false;
  o.extraArguments = {"--oidc-issuer", issuerURL, "--oidc-client-id", "ombrel-web"};
  auto cloud = CloudProcess::start(o);

  // The page starts at the neutral path; with an issuer configured, the service sends it there.
  auto nonce = SignInNonce::make();
  auto digest = SignInNonce::digest(nonce);
  auto start =
      cloud->request("GET", "/v1/auth/web?state=S-1&nonce=" + digest + "&login_hint=a%40test");
  ASSERT_EQ(start->status, 303) << start->body;
  auto callback = cloud->url() + "/v1/auth/apple/web/callback";
  // Compared as a whole string, so the order of the parameters and the escaping, such as %20
  // between the scopes, are part of what is checked.
  auto expected = issuerURL + "/authorize?client_id=ombrel-web&redirect_uri=" +
                  cloud::FormBody::encode(callback) +
                  "&response_type=id_token&response_mode=form_post&scope=openid%20email"
                  "&state=S-1&nonce=" +
                  digest + "&login_hint=a%40test";
  EXPECT_EQ(locationOf(start), expected);
  // Named explicitly, the same.
  auto named =
      cloud->request("GET", "/v1/auth/oidc/web?issuer=" + cloud::FormBody::encode(issuerURL) +
                                "&state=S-1&nonce=" + digest + "&login_hint=a%40test");
  EXPECT_EQ(locationOf(named), expected);

  // The browser follows it to the issuer, whose page posts the token back to the callback.
  auto page = issuerCloud->request("GET", locationOf(start).substr(issuerCloud->url().size()));
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("name=\"client_id\" value=\"ombrel-web\""), std::string::npos);
  auto answer = issuerCloud->request(
      "POST", "/dev/oidc/authorize",
      "client_id=ombrel-web&redirect_uri=" + cloud::FormBody::encode(callback) +
          "&response_type=id_token&response_mode=form_post&state=S-1&nonce=" + digest +
          "&email=a%40test");
  std::smatch token;
  ASSERT_TRUE(std::regex_search(answer->body, token,
                                std::regex("name=\"id_token\" value=\"([A-Za-z0-9_.-]+)\"")));
  auto back =
      cloud->request("POST", "/v1/auth/apple/web/callback", "state=S-1&id_token=" + token[1].str());
  ASSERT_EQ(back->status, 303);
  // The token travels behind "#", in the fragment, which browsers do not send to servers; the app
  // page reads it there.
  EXPECT_EQ(locationOf(back), "/app/#state=S-1&id_token=" + token[1].str());
  // The same token is accepted after passing through the callback, so the callback only hands it
  // on and does not use it up. The raw nonce is sent here for the first time; the issuer saw its
  // digest.
  auto signedIn =
      cloud->request("POST", "/v1/auth/apple", signInBody(token[1].str(), nonce, "phone-1"));
  EXPECT_EQ(signedIn->status, 200) << signedIn->body;

  // An issuer that is not configured gets 404 and no redirect, so the path cannot be used to send
  // a browser to an arbitrary address.
  EXPECT_EQ(cloud
                ->request("GET",
                          "/v1/auth/oidc/web?issuer=https%3A%2F%2Fid.example.org"
                          "&state=S&nonce=D")
                ->status,
            404);
  // The nonce is missing, and without it the token could not be tied to this sign-in.
  EXPECT_EQ(cloud->request("GET", "/v1/auth/web?state=S")->status, 400);
  // Without an issuer the neutral path is the provider's web sign-in, as before.
  auto plain = issuerCloud->request("GET", "/v1/auth/web?state=S&nonce=D");
  ASSERT_EQ(plain->status, 303);
  EXPECT_TRUE(locationOf(plain).starts_with("/dev/authorize?client_id=com.ombrel.signin&"))
      << locationOf(plain);
  // This service has no issuer configured, so the explicit path has nowhere to lead, even though
  // it acts as an issuer itself.
  EXPECT_EQ(issuerCloud->request("GET", "/v1/auth/oidc/web?state=S&nonce=D")->status, 404);
}

// Drives the host's own AppleWebSignIn class through the issuer: its authorize URL, the page's
// form, the service's callback and finally the sign-in.
TEST(CloudOidc, TheHostsWebSignInGoesThroughAnIssuerWithItsEndpointsFromTheSettings) {
  auto issuerCloud = CloudProcess::start();
  CloudProcess::Options o;
  o.dev = false;
  // The client id is the one the host's request carries. Only the two endpoints are changed in the
  // settings, and the token's audience has to match what the service is configured with.
  o.extraArguments = {"--oidc-issuer", issuerCloud->url() + "/dev/oidc", "--oidc-client-id",
                      "com.ombrel.signin"};
  auto cloud = CloudProcess::start(o);
  // The host's request as it builds it, with the authorization URL and redirect URI settings.
  AppleWebSignIn signIn(AppleWebSignIn::newState(), SignInNonce::make(),
                        {issuerCloud->url() + "/dev/oidc/authorize?login_hint=a%40test",
                         cloud->url() + "/v1/auth/apple/callback"});
  auto page = issuerCloud->request("GET", signIn.authorizeURL().substr(issuerCloud->url().size()));
  ASSERT_EQ(page->status, 200) << page->body;
  // What the page's form posts, which the browser would send as it submits itself.
  std::string form;
  // Relies on "value" following "name" directly in the page's markup; group 1 is the field name
  // and group 2 its value.
  std::regex hidden("name=\"([a-z_]+)\" value=\"([^\"]*)\"");
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), hidden), end; it != end;
       ++it) {
    if ((*it)[1] == "error") break;  // the cancel form follows
    // Joins the fields as a form body, with "&" before all but the first. The values are escaped
    // again because some, such as the redirect URI, contain characters with a meaning in form
    // bodies.
    form +=
        (form.empty() ? "" : "&") + (*it)[1].str() + "=" + cloud::FormBody::encode((*it)[2].str());
  }
  auto answer = issuerCloud->request("POST", "/dev/oidc/authorize", form + "&email=a%40test");
  std::smatch token;
  ASSERT_TRUE(std::regex_search(answer->body, token,
                                std::regex("name=\"id_token\" value=\"([A-Za-z0-9_.-]+)\"")))
      << answer->body;
  auto callback = cloud->request("POST", "/v1/auth/apple/callback",
                                 "state=" + signIn.state() + "&id_token=" + token[1].str());
  ASSERT_EQ(callback->status, 303);
  // The class takes the token back out of the redirect, as the host would. The result is optional
  // and must be checked before use.
  auto identityToken = signIn.token(locationOf(callback));
  ASSERT_TRUE(identityToken.has_value());
  auto signedIn =
      cloud->request("POST", "/v1/auth/apple", signInBody(*identityToken, signIn.nonce(), "mac-1"));
  EXPECT_EQ(signedIn->status, 200) << signedIn->body;
}

// Two issuers have certificates from the same test CA, but only one certificate names the address
// it is reached at. One consumer knows the CA and the other does not, so each failure has a single
// cause.
TEST(CloudOidc, AnHttpsIssuerIsTrustedOnlyThroughACertificateVerifiedForItsAddress) {
  auto folder = makeScratchFolder("ombrel-oidc-tls");
  auto ca = TestCA::create(folder / "ca");
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  CloudProcess::Options tls;
  tls.tls = ca.issue("issuer", "DNS:localhost,IP:127.0.0.1");
  auto issuerCloud = CloudProcess::start(tls);
  // Same CA but a foreign name: the chain verifies and just the name check can fail. start takes
  // its options by value, so changing "tls" does not touch the first service.
  tls.tls = ca.issue("elsewhere", "DNS:issuer.example");
  auto misnamed = CloudProcess::start(tls);
  ASSERT_TRUE(issuerCloud->url().starts_with("https://"));
  auto consumer = [](const std::vector<std::string>& issuers) {
    CloudProcess::Options o;
    o.dev = false;
    for (const auto& issuer : issuers) {
      o.extraArguments.insert(o.extraArguments.end(),
                              {"--oidc-issuer", issuer, "--oidc-client-id", kClientId});
    }
    return CloudProcess::start(o);
  };
  auto good = issuerCloud->url() + "/dev/oidc";
  auto wrongName = misnamed->url() + "/dev/oidc";
  // Must start while SSL_CERT_FILE is still set, since the child takes the variable over from this
  // process.
  auto trusting = consumer({good, wrongName});
  // Started without the test's CA, the system's store does not know the issuer's certificate.
  ::unsetenv("SSL_CERT_FILE");
  auto untrusting = consumer({good});

  auto nonce = SignInNonce::make();
  auto issued = issuerCloud->request(
      "POST", "/dev/oidc/token",
      Json{{"email", "a@test"}, {"nonce", SignInNonce::digest(nonce)}, {"client_id", kClientId}}
          .dump());
  ASSERT_TRUE(issued) << issued.error().message;
  auto token = Json::parse(issued->body)["id_token"].get<std::string>();
  // The same token is then sent to the other consumer. They are separate services with separate
  // data, so the second use is no replay and its 503 comes from the missing keys.
  EXPECT_EQ(trusting->request("POST", "/v1/auth/apple", signInBody(token, nonce, "p1"))->status,
            200);
  EXPECT_EQ(untrusting->request("POST", "/v1/auth/apple", signInBody(token, nonce, "p2"))->status,
            503);
  // Whatever its signature, a token of the misnamed issuer finds no keys to be checked by.
  auto keys = *DevIssuer::create();
  Signer misnamedSigner{keys, wrongName, SignInNonce::digest(nonce)};
  EXPECT_EQ(
      trusting->request("POST", "/v1/auth/apple", signInBody(misnamedSigner.es256(), nonce, "p3"))
          ->status,
      503);
  auto log = trusting->log() + untrusting->log();
  EXPECT_NE(log.find("issuer " + wrongName + ": discovery failed: TLS handshake failed"),
            std::string::npos)
      << log;
  // Looks at this log alone: the joined text above would not show which of the two services
  // failed.
  EXPECT_NE(untrusting->log().find("issuer " + good + ": discovery failed"), std::string::npos)
      << untrusting->log();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ombrel::test
