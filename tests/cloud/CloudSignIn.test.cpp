// Sign-in with identity tokens against a real ombrel-cloud: the developer issuer, the provider's
// form-post callback and the token checks, with keys made by the test.
#include <strings.h>

#include <ctime>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "TovrandCloud/DevIssuer.h"
#include "TovrandCloud/FormBody.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel::test {
namespace {

using cloud::DevIssuer;

// A missing reply gives "transport", so a failed connection shows up in a comparison as itself and
// not as an empty code. Parsing has exceptions turned off: a body that is not JSON becomes a
// discarded value, which is no object, and gives the empty string just like a reply without an
// error field.
std::string errorCode(const HttpResult& reply) {
  if (!reply) return "transport";
  auto json = Json::parse(reply->body, nullptr, false);
  return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
}

// Header names are compared without regard to case, as HTTP requires, and the first match wins. A
// missing reply and a missing header both give the empty string.
std::string header(const HttpResult& reply, const std::string& name) {
  if (!reply) return {};
  for (const auto& [key, value] : reply->headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

// The nonce goes in as it is; only the token carries its digest. The device id also forms the
// display name, so "mac-1" is sent as "Test mac-1".
std::string appleBody(const AppleCredential& credential, const std::string& deviceId) {
  return Json{{"identityToken", credential.identityToken},
              {"nonce", credential.nonce},
              {"device",
               {{"id", deviceId},
                {"name", "Test " + deviceId},
                {"kind", "mac"},
                {"publicKey", fakePublicKey()}}}}
      .dump();
}

// Whole seconds since the epoch, the unit that the exp and iat claims of a token use.
std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The developer issuer's pages answer only when dev is true; with false the service behaves as in
// production. The extra arguments carry options such as --apple-jwks.
CloudProcess::Options options(bool dev, std::vector<std::string> extra = {}) {
  CloudProcess::Options o;
  o.dev = dev;
  o.testControl = true;
  o.extraArguments = std::move(extra);
  return o;
}

TEST(CloudSignIn, ADeveloperTokenSignsInAndTheSameSubjectFindsTheSameAccount) {
  auto cloud = CloudProcess::start(options(true));
  auto token = devCredential(*cloud, "a@test");
  // Without a token every later step would fail for an unrelated reason, so the test stops here.
  ASSERT_FALSE(token.identityToken.empty());

  auto first = cloud->request("POST", "/v1/auth/apple", appleBody(token, "mac-1"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  auto tokens = Json::parse(first->body);
  EXPECT_EQ(tokens["deviceId"], "mac-1");
  EXPECT_FALSE(tokens["accessToken"].get<std::string>().empty());
  EXPECT_FALSE(tokens["refreshToken"].get<std::string>().empty());
  // Using the access token on another route shows that it is accepted, not merely present.
  auto devices =
      cloud->request("GET", "/v1/devices", std::nullopt, tokens["accessToken"].get<std::string>());
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->status, 200);

  // The address differs only in case, yet must lead to the same account. A new credential is
  // fetched because a token signs in only once.
  auto sameSubject = devCredential(*cloud, "A@Test");
  auto second = cloud->request("POST", "/v1/auth/apple", appleBody(sameSubject, "mac-2"));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200);
  EXPECT_EQ(Json::parse(second->body)["accountId"], tokens["accountId"]);

  auto other =
      cloud->request("POST", "/v1/auth/apple", appleBody(devCredential(*cloud, "b@test"), "mac-3"));
  ASSERT_TRUE(other);
  ASSERT_EQ(other->status, 200);
  EXPECT_NE(Json::parse(other->body)["accountId"], tokens["accountId"]);

  // The device rules of developer sign-in hold here too.
  auto elsewhere =
      cloud->request("POST", "/v1/auth/apple", appleBody(devCredential(*cloud, "b@test"), "mac-1"));
  EXPECT_EQ(elsewhere->status, 409);
  EXPECT_EQ(errorCode(elsewhere), "device_owned_elsewhere");
  // A developer address cannot name a provider account.
  auto dev = cloud->request("POST", "/v1/auth/dev", signInBody("apple:dev.1@x", "mac-4"));
  EXPECT_EQ(dev->status, 400);
}

// The location is compared as a whole, so the order of the parameters and the exact escapes count.
// The name only labels a failure.
struct CallbackCase {
  const char* name;
  std::string body;
  std::string location;
};

TEST(CloudSignIn, TheCallbackPassesTheFormOnToTheApplicationScheme) {
  // Not a developer feature: the provider posts here in production.
  auto cloud = CloudProcess::start(options(false));
  // The answer is rebuilt, not copied. State comes first whatever the order of the form, an error
  // displaces a token, and fields such as code and user are dropped. Values are decoded and
  // encoded anew: "a+b%26c%3D" is read as "a b&c=" and written as "a%20b%26c%3D". An empty form
  // still leads back to the application, with an empty query.
  const CallbackCase cases[] = {
      {"token", "state=3F2504E0-4F89&id_token=eyJh.eyJz.c2ln",
       "ombrel-mac://auth?state=3F2504E0-4F89&id_token=eyJh.eyJz.c2ln"},
      {"cancelled", "error=user_cancelled_authorize&state=S",
       "ombrel-mac://auth?state=S&error=user_cancelled_authorize"},
      {"error beside a token", "state=S&id_token=T&error=invalid_request",
       "ombrel-mac://auth?state=S&error=invalid_request"},
      {"escapes and extra fields", "code=c1&id_token=a%2Bb%2F&state=a+b%26c%3D&user=%7B%7D",
       "ombrel-mac://auth?state=a%20b%26c%3D&id_token=a%2Bb%2F"},
      {"repeated state", "state=first&state=second&id_token=T",
       "ombrel-mac://auth?state=first&id_token=T"},
      {"nothing", "", "ombrel-mac://auth?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = cloud->request("POST", "/v1/auth/apple/callback", c.body);
    ASSERT_TRUE(reply);
    // A 303 makes the browser follow with a GET, so the posted form is not sent again to the new
    // location.
    EXPECT_EQ(reply->status, 303);
    EXPECT_EQ(header(reply, "Location"), c.location);
  }
  // "zz" is not a pair of hexadecimal digits, so the form is refused and not passed on half
  // decoded.
  EXPECT_EQ(cloud->request("POST", "/v1/auth/apple/callback", "state=%zz")->status, 400);
  // The body is 17 characters of field names and state plus 20480 of token, which must be over the
  // size limit.
  EXPECT_EQ(cloud
                ->request("POST", "/v1/auth/apple/callback",
                          "state=S&id_token=" + std::string(20 * 1024, 'a'))
                ->status,
            413);
  EXPECT_EQ(cloud->request("GET", "/v1/auth/apple/callback?state=S&id_token=T")->status, 405);
  // The six table cases, the bad escape and the oversized body make 8. Refused posts count too,
  // while the GET does not, since the method is part of the counted name.
  EXPECT_EQ(cloud->requestCount("POST /v1/auth/apple/callback"), 8);
}

TEST(CloudSignIn, DeveloperIssuerPagesAreNotFoundOutsideDeveloperMode) {
  auto cloud = CloudProcess::start(options(false));
  auto page = cloud->request(
      "GET",
      "/dev/authorize?client_id=com.ombrel.signin&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb"
      "&response_type=code%20id_token&response_mode=form_post&scope=email&state=S");
  EXPECT_EQ(page->status, 404);
  auto token = cloud->request("POST", "/dev/token", R"({"email":"a@test"})");
  EXPECT_EQ(token->status, 404);
  // With no keys trusted, no identity token signs in.
  auto issuer = *DevIssuer::create();
  // This token is properly signed and carries the right digest; it fails because the service was
  // never given the issuer's key.
  auto nonce = SignInNonce::make();
  auto apple = cloud->request(
      "POST", "/v1/auth/apple",
      appleBody({issuer.token("a@test", now(), SignInNonce::digest(nonce)), nonce}, "mac-1"));
  EXPECT_EQ(apple->status, 401);
  EXPECT_EQ(errorCode(apple), "invalid_token");
}

// This walks through the whole browser sign-in in order: the page, the filled-in form, the
// callback, and the exchange of the token for a session. Each step uses what the one before
// returned, so the state and the nonce must survive every hop.
TEST(CloudSignIn, TheAuthorizationPagePostsASignedTokenWithTheStateToTheRedirect) {
  auto cloud = CloudProcess::start(options(true));
  // The redirect is the service's own callback. It has to be encoded before it goes into a query
  // or form, where its colon and slashes are data.
  auto redirect = cloud->url() + "/v1/auth/apple/callback";
  auto nonce = SignInNonce::make();
  // Only the digest travels through the browser. The nonce itself stays with the test until the
  // final sign-in request.
  auto digest = SignInNonce::digest(nonce);
  auto page = cloud->request("GET", "/dev/authorize?client_id=com.ombrel.signin&redirect_uri=" +
                                        cloud::FormBody::encode(redirect) +
                                        "&response_type=code%20id_token&response_mode=form_post"
                                        "&scope=email&state=S%3C1%3E&nonce=" +
                                        digest);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(header(page, "Content-Type").find("text/html"), std::string::npos);
  // The state "S%3C1%3E" decodes to "S<1>" and must be escaped for HTML before it stands in an
  // attribute, or its brackets could be read as markup.
  EXPECT_NE(page->body.find("name=\"state\" value=\"S&lt;1&gt;\""), std::string::npos);
  EXPECT_NE(page->body.find("name=\"nonce\" value=\"" + digest + "\""), std::string::npos);
  EXPECT_NE(page->body.find("name=\"email\""), std::string::npos);

  // What the browser posts when the address is filled in.
  auto answer = cloud->request(
      "POST", "/dev/authorize",
      "client_id=com.ombrel.signin&redirect_uri=" + cloud::FormBody::encode(redirect) +
          "&response_type=code+id_token&response_mode=form_post"
          "&state=S%3C1%3E&nonce=" +
          digest + "&email=a%40test");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("action=\"" + redirect + "\""), std::string::npos);
  std::smatch token;
  // The pattern admits only the base64url characters and the dots between the parts, so the
  // captured token can go into a form or URL below without encoding.
  ASSERT_TRUE(std::regex_search(answer->body, token,
                                std::regex("name=\"id_token\" value=\"([A-Za-z0-9_.-]+)\"")));
  EXPECT_NE(answer->body.find("name=\"state\" value=\"S&lt;1&gt;\""), std::string::npos);

  auto callback = cloud->request("POST", "/v1/auth/apple/callback",
                                 "state=S%3C1%3E&id_token=" + token[1].str());
  ASSERT_EQ(callback->status, 303);
  EXPECT_EQ(header(callback, "Location"),
            "ombrel-mac://auth?state=S%3C1%3E&id_token=" + token[1].str());
  // The token holds the digest and the request brings the nonce, which lets the service match the
  // two.
  auto signedIn =
      cloud->request("POST", "/v1/auth/apple", appleBody({token[1].str(), nonce}, "mac-1"));
  EXPECT_EQ(signedIn->status, 200);

  // The page's form posts the signed token to the redirect, so the request must be refused when
  // that names a foreign host.
  auto foreign = cloud->request(
      "GET",
      "/dev/authorize?client_id=com.ombrel.signin&redirect_uri=http%3A%2F%2F192.0.2.1%2Fcb"
      "&response_type=code%20id_token&response_mode=form_post&state=S");
  EXPECT_EQ(foreign->status, 400);
  EXPECT_EQ(cloud->request("POST", "/dev/authorize", "client_id=com.ombrel.signin")->status, 400);
}

struct BadToken {
  const char* name;
  std::string token;
};

// Most cases spoil a single property of an otherwise valid token, so a refusal points at the check
// for that property. The client sees the same status and code for all of them; the reasons are
// told apart in the log.
TEST(CloudSignIn, TokensThatFailAnyCheckAre401AndSignNobodyIn) {
  // Both issuers can sign, but only the first one's public key is written to the file the service
  // trusts.
  auto trusted = *DevIssuer::create();
  auto forger = *DevIssuer::create();
  auto folder = makeScratchFolder("ombrel-jwks");
  auto jwks = folder / "keys.json";
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // service starts and reads it.
  std::ofstream(jwks) << trusted.publicJwks().dump();
  auto cloud = CloudProcess::start(options(false, {"--apple-jwks", jwks.string()}));

  // The forger signs under this same header. Its token therefore names a trusted key id and must
  // fail on the signature, not on an unknown key.
  Json header{{"kid", trusted.kid()}, {"alg", "RS256"}};
  auto nonce = SignInNonce::make();
  Json claims{{"iss", "https://appleid.apple.com"},
              {"aud", "com.ombrel.signin"},
              {"exp", now() + 600},
              {"iat", now()},
              {"sub", "001122.feedface.3344"},
              {"nonce", SignInNonce::digest(nonce)}};
  // The claim is changed in a copy and the token signed afresh, so the signature is valid and only
  // the claim is wrong. The shared claims stay intact for the next case.
  auto with = [&](const char* name, const Json& value) {
    auto c = claims;
    c[name] = value;
    return trusted.sign(header, c);
  };
  auto without = [&](const char* name) {
    auto c = claims;
    c.erase(name);
    return trusted.sign(header, c);
  };
  // This token is not sent as it stands; it supplies the parts for the spliced and truncated
  // cases.
  auto good = trusted.sign(header, claims);
  auto noneHeader = Base64::encodeURL(toBytes(R"({"alg":"none"})"));
  // For a token "h.p.s" the dots are at 1 and 3, so the substring is ".p". With the new header in
  // front and a dot behind, it reads "none-header.p." with an empty signature.
  const BadToken cases[] = {
      {"alg none",
       noneHeader + good.substr(good.find('.'), good.rfind('.') - good.find('.')) + "."},
      {"expired", with("exp", now() - 3600)},
      {"wrong audience", with("aud", "com.example.other")},
      {"wrong issuer", with("iss", "https://example.com")},
      {"forged signature", forger.sign(header, claims)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not a token", "hello"},
      {"no nonce", without("nonce")},
      {"another sign-in's nonce", with("nonce", SignInNonce::digest(SignInNonce::make()))},
      {"the nonce itself rather than its digest", with("nonce", nonce)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = cloud->request("POST", "/v1/auth/apple", appleBody({c.token, nonce}, "mac-1"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(errorCode(reply), "invalid_token");
  }
  // Had a refused token registered mac-1, another account could not take it now.
  auto fine = cloud->request("POST", "/v1/auth/apple",
                             appleBody({with("sub", "other.subject"), nonce}, "mac-1"));
  ASSERT_TRUE(fine);
  // This also serves as a control: a token from the same helper, with the same nonce, is accepted,
  // so the refusals above come from what was spoiled.
  EXPECT_EQ(fine->status, 200) << fine->body;

  auto log = cloud->log();
  EXPECT_NE(log.find("identity token refused: expired"), std::string::npos) << log;
  EXPECT_NE(log.find("identity token refused: signature does not verify"), std::string::npos);
  EXPECT_NE(log.find("identity token refused: nonce does not match the sign-in"),
            std::string::npos);
  // A nonce in the log would hand a reader half of what a sign-in needs, even when the attempt was
  // refused.
  EXPECT_EQ(log.find(nonce), std::string::npos);
  auto signature = good.substr(good.rfind('.') + 1);
  EXPECT_EQ(log.find(signature.substr(0, 40)), std::string::npos);
  std::filesystem::remove_all(folder);
}

TEST(CloudSignIn, AKeySetThatDoesNotParseStopsTheServiceFromStarting) {
  auto folder = makeScratchFolder("ombrel-jwks");
  auto jwks = folder / "keys.json";
  // This is valid JSON, but the RSA entry lacks the exponent "e", so the failure lies in the key
  // and not in the syntax.
  std::ofstream(jwks) << R"({"keys": [{"kty": "RSA", "kid": "k", "n": "AQAB"}]})";
  // Developer mode must not excuse a bad file, even though it has an issuer of its own.
  for (bool dev : {false, true}) {
    try {
      CloudProcess::start(options(dev, {"--apple-jwks", jwks.string()}));
      // This failure is not fatal, so the second mode is still tried. An exception of another type
      // would not be caught below and would fail the test.
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      std::string message = e.what();
      EXPECT_NE(message.find("--apple-jwks: " + jwks.string()), std::string::npos) << message;
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(CloudSignIn, AnIdentityTokenSignsInOnceAndOnlyBesideItsOwnNonce) {
  auto cloud = CloudProcess::start(options(true));
  auto credential = devCredential(*cloud, "a@test");
  auto first = cloud->request("POST", "/v1/auth/apple", appleBody(credential, "mac-1"));
  ASSERT_EQ(first->status, 200) << first->body;

  // Replayed, for this device or for another one, it signs nobody in.
  for (const char* device : {"mac-1", "mac-2"}) {
    SCOPED_TRACE(device);
    auto again = cloud->request("POST", "/v1/auth/apple", appleBody(credential, device));
    EXPECT_EQ(again->status, 401);
    EXPECT_EQ(errorCode(again), "invalid_token");
  }
  // A spare bit of the signature's last character changed leaves the signature as it was: the
  // token so respelled signs in, and is then spent in its first spelling too.
  auto other = devCredential(*cloud, "a@test");
  auto respelled = other;
  // The order matters: a character's position is its six-bit value in base64url, with "-" as 62
  // and "_" as 63.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto& last = respelled.identityToken.back();
  // The lowest of the six bits is flipped, so "Q" (16) becomes "R" (17). When the last group
  // encodes one byte, its two characters hold 12 bits for 8, leaving the low four unused; with two
  // bytes, two are unused. The reference writes into the copy, and the first spelling is kept for
  // the replay.
  last = alphabet[alphabet.find(last) ^ 1];
  EXPECT_EQ(cloud->request("POST", "/v1/auth/apple", appleBody(respelled, "mac-3"))->status, 200);
  // The device is new, so the refusal is due to the token. A record of spent tokens kept by their
  // exact text would let this one through.
  EXPECT_EQ(cloud->request("POST", "/v1/auth/apple", appleBody(other, "mac-4"))->status, 401);
  // A token is worth nothing without the nonce its sign-in kept to itself.
  auto fresh = devCredential(*cloud, "a@test");
  auto otherNonce = cloud->request("POST", "/v1/auth/apple",
                                   appleBody({fresh.identityToken, SignInNonce::make()}, "mac-2"));
  EXPECT_EQ(otherNonce->status, 401);
  auto noNonce = Json::parse(appleBody(fresh, "mac-2"));
  noNonce.erase("nonce");
  // An absent nonce makes the request malformed and gives 400, whereas a wrong one above is a
  // failed check and gives 401.
  EXPECT_EQ(cloud->request("POST", "/v1/auth/apple", noNonce.dump())->status, 400);
  // The two refusals before must not have spent the token: with its own nonce it still signs in.
  EXPECT_EQ(cloud->request("POST", "/v1/auth/apple", appleBody(fresh, "mac-2"))->status, 200);

  auto log = cloud->log();
  EXPECT_NE(log.find("identity token refused: used before"), std::string::npos) << log;
  EXPECT_EQ(log.find(credential.nonce), std::string::npos);
}

TEST(CloudSignIn, AKeyAddedToTheKeySetFileIsTrustedWithoutARestartButReadAtMostOnceAMinute) {
  auto first = *DevIssuer::create();
  auto rotated = *DevIssuer::create();
  auto later = *DevIssuer::create();
  auto folder = makeScratchFolder("ombrel-jwks");
  auto jwks = folder / "keys.json";
  // The file is replaced whole on each call, with the first key of each issuer given. The stream
  // closes within the statement, so the next request finds the complete file.
  auto write = [&](std::vector<const DevIssuer*> issuers) {
    Json keys = Json::array();
    for (auto* issuer : issuers) keys.push_back(issuer->publicJwks()["keys"][0]);
    std::ofstream(jwks) << Json{{"keys", keys}}.dump();
  };
  write({&first});
  auto cloud = CloudProcess::start(options(false, {"--apple-jwks", jwks.string()}));
  // Every call makes its own nonce and token, and the address comes from the device, as in
  // "mac-2@test". Neither replay nor a device owned by another account can then affect the status.
  auto signInWith = [&](const DevIssuer& issuer, const std::string& device) {
    auto nonce = SignInNonce::make();
    auto token = issuer.token(device + "@test", now(), SignInNonce::digest(nonce));
    return cloud->request("POST", "/v1/auth/apple", appleBody({token, nonce}, device))->status;
  };
  EXPECT_EQ(signInWith(first, "mac-1"), 200);
  // The provider rotates its keys: a token under the new key id makes the file be read again.
  write({&first, &rotated});
  EXPECT_EQ(signInWith(rotated, "mac-2"), 200);
  // Unknown key ids are anyone's to send: the file is not read again within the minute.
  write({&first, &rotated, &later});
  // The key is already in the file, so a second reading would turn this into 200. The check relies
  // on following the previous reading within a minute.
  EXPECT_EQ(signInWith(later, "mac-3"), 401);
  // The refused key id leaves the keys read earlier in force.
  EXPECT_EQ(signInWith(rotated, "mac-4"), 200);

  auto log = cloud->log();
  auto reads = 0;
  // Each search starts one past the last match, so every occurrence is counted once. The expected
  // one is for the rotated key; neither the load at startup nor the later key may add to it.
  for (auto at = log.find("identity-token keys read again"); at != std::string::npos;
       at = log.find("identity-token keys read again", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 1) << log;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ombrel::test
