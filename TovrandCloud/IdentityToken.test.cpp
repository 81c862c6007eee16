/*
 * Signs identity tokens with throwaway issuers, damages them in one way or another and checks what
 * IdentityToken::verify makes of each. Small helpers build a valid header and claims, alter a
 * member and sign the result, so a claim or header check is reached with a signature made over the
 * altered text. Two tables drive the main tests, one with the default rules and one with rules
 * made for an OpenID Connect issuer, and each refused row names the exact Rejection, which also
 * pins the order of the checks. Times are offsets from one constant, so no result depends on the
 * clock.
 */
#include "TovrandCloud/IdentityToken.h"

#include <openssl/hmac.h>

#include <functional>

#include <gtest/gtest.h>

#include "TovrandCloud/DevIssuer.h"
#include "TovrandKit/Runtime/Base64.h"

namespace ombrel::cloud {
namespace {

using IdentityToken::Rejection;

// Handed to verify as the current time and used as the base of exp and iat, so a row such as kNow
// - 31 means exactly 31 seconds past expiry on every run.
constexpr std::int64_t kNow = 1'765'843'200;

// Two key pairs for the whole suite: making RSA keys is the slow part.
const DevIssuer& trustedIssuer() {
  static const DevIssuer issuer = *DevIssuer::create();
  return issuer;
}
// Its keys are never added to the trusted set, so its tokens stand for a signer that verify must
// refuse.
const DevIssuer& otherIssuer() {
  static const DevIssuer issuer = *DevIssuer::create();
  return issuer;
}

// Returned by value, so a case can change its copy without touching the next one. The kid is the
// RSA key's; ES256 tokens start from ecHeader() instead.
Json header() {
  return Json{{"kid", trustedIssuer().kid()}, {"alg", "RS256"}};
}
Json claims() {
  return Json{{"iss", "https://appleid.apple.com"},
              {"aud", "com.ombrel.signin"},
              {"exp", kNow + 600},
              {"iat", kNow},
              {"sub", "001234.abcdef.5678"},
              {"email", "a@example.com"}};
}
std::string segment(const Json& value) {
  return Base64::encodeURL(toBytes(value.dump()));
}
// The claim is set before signing. The signature therefore matches the altered claims, and a
// refusal comes from the claim itself rather than from Rejection::signature.
std::string withClaim(const std::string& name, const Json& value) {
  auto c = claims();
  c[name] = value;
  return trustedIssuer().sign(header(), c);
}
std::string withoutClaim(const std::string& name) {
  auto c = claims();
  c.erase(name);
  return trustedIssuer().sign(header(), c);
}
// A null value leaves the member in place as JSON null, unlike oidcWith, which removes it. The "no
// alg" row therefore carries "alg": null and is still expected to fail as an algorithm.
std::string withHeader(const std::string& name, const Json& value) {
  auto h = header();
  h[name] = value;
  return trustedIssuer().sign(h, claims());
}
// HMAC keyed with the trusted public key's modulus: accepted by a verifier that lets the token
// choose its algorithm.
std::string hs256Token() {
  // The signed text is the two encoded segments joined by a dot, the same bytes a verifier would
  // feed to its own HMAC.
  auto signedPart =
      segment(Json{{"kid", trustedIssuer().kid()}, {"alg", "HS256"}}) + "." + segment(claims());
  // The secret is the base64url text of the modulus as the key set publishes it, not the decoded
  // bytes.
  auto secret = trustedIssuer().publicJwks()["keys"][0]["n"].get<std::string>();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), mac, &length);
  // HMAC writes the real size to length, 32 bytes for SHA-256, and only that much of the larger
  // buffer is encoded.
  return signedPart + "." + Base64::encodeURL(std::span<const std::uint8_t>(mac, length));
}
// Swaps one part and leaves the others, signature included, as they were. The token must have both
// dots. With "a.b.c", index 1 and part "X", first is 1 and second is 3, so the result is "a." +
// "X" + ".c". Index 0 replaces the header and any index other than 0 or 1 the signature.
std::string replacePart(const std::string& token, int index, const std::string& part) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  if (index == 0) return part + token.substr(first);
  if (index == 1) return token.substr(0, first + 1) + part + token.substr(second);
  return token.substr(0, second + 1) + part;
}

// The token is a function, so it is built only when the loop reaches its row, under that row's
// trace name. Lambdas that capture by reference rely on the test body's locals still being alive
// then.
struct TokenCase {
  const char* name;
  std::function<std::string()> token;
  std::optional<Rejection> rejection;  // nullopt: accepted
};

// The leeway is held from both sides: an exp 10 seconds past is accepted and one 31 seconds past
// is expired. An exp given as text counts as expired too, though the number in it lies in the
// future.
TEST(IdentityToken, ChecksAlgorithmKeySignatureIssuerAudienceExpiryAndSubject) {
  Jwks keys;
  // Copies the trusted issuer's keys into a separate set, which also exercises the merging
  // overload of add.
  keys.add(trustedIssuer().publicKeys());
  const auto good = [] { return trustedIssuer().sign(header(), claims()); };
  const TokenCase cases[] = {
      {"a good token", good, std::nullopt},
      {"audience in an array",
       [] {
         // Accepted without an azp claim. The OpenID Connect rules in the next table refuse the
         // same shape, so the two rule sets differ here on purpose.
         return withClaim("aud", Json::array({"other", "com.ombrel.signin"}));
       },
       std::nullopt},
      {"expired within the leeway", [] { return withClaim("exp", kNow - 10); }, std::nullopt},
      {"alg none without a signature",
       [] {
         // The final dot keeps three parts, the last one empty, so the token is not refused for
         // its shape. The header has no kid either, yet the expected reason is the algorithm, so
         // that check must come before the key lookup.
         return segment(Json{{"alg", "none"}}) + "." + segment(claims()) + ".";
       },
       Rejection::algorithm},
      {"alg none over a valid signature", [] { return withHeader("alg", "none"); },
       Rejection::algorithm},
      {"HS256 keyed with the public key", hs256Token, Rejection::algorithm},
      {"no alg", [] { return withHeader("alg", nullptr); }, Rejection::algorithm},
      {"a critical header", [] { return withHeader("crit", Json::array({"exp"})); },
       Rejection::algorithm},
      {"unknown kid", [] { return withHeader("kid", "someone-else"); }, Rejection::unknownKey},
      {"no kid",
       [] {
         return trustedIssuer().sign(Json{{"alg", "RS256"}}, claims());
       },
       Rejection::unknownKey},
      {"signed by another key under the trusted kid",
       [] { return otherIssuer().sign(header(), claims()); }, Rejection::signature},
      {"claims changed after signing",
       [&] {
         // The new claims are valid by themselves; only the old signature, made over the old
         // subject, gives the change away.
         auto c = claims();
         c["sub"] = "someone-else";
         return replacePart(good(), 1, segment(c));
       },
       Rejection::signature},
      {"signature cut short",
       [&] {
         auto t = good();
         // Eight characters are six bytes of signature. Removing a multiple of four leaves a valid
         // base64url length, so the token is still well formed and must fail in the signature
         // check.
         return t.substr(0, t.size() - 8);
       },
       Rejection::signature},
      {"truncated to two parts",
       [&] {
         auto t = good();
         // Drops the last dot along with the signature, which leaves "header.claims", unlike the
         // alg none row that keeps an empty third part.
         return t.substr(0, t.rfind('.'));
       },
       Rejection::malformed},
      {"four parts", [&] { return good() + ".e30"; }, Rejection::malformed},
      {"empty", [] { return std::string(); }, Rejection::malformed},
      {"bad base64 in the claims", [&] { return replacePart(good(), 1, "eyJ*"); },
       Rejection::malformed},
      {"padded base64 signature", [&] { return good() + "=="; }, Rejection::malformed},
      {"claims not an object",
       [&] {
         // The old signature no longer matches either, so expecting malformed means that the
         // claims' shape is checked before the signature.
         return replacePart(good(), 1, segment(Json::array({1, 2})));
       },
       Rejection::malformed},
      {"huge token", [] { return withClaim("pad", std::string(9000, 'x')); }, Rejection::malformed},
      {"wrong issuer", [] { return withClaim("iss", "https://appleid.apple.com.example"); },
       Rejection::issuer},
      {"no issuer", [] { return withoutClaim("iss"); }, Rejection::issuer},
      {"wrong audience", [] { return withClaim("aud", "com.ombrel.other"); }, Rejection::audience},
      {"audience array without ours",
       [] {
         return withClaim("aud", Json::array({"x", "y"}));
       },
       Rejection::audience},
      {"no audience", [] { return withoutClaim("aud"); }, Rejection::audience},
      {"expired", [] { return withClaim("exp", kNow - 31); }, Rejection::expired},
      {"expiry as text", [] { return withClaim("exp", std::to_string(kNow + 600)); },
       Rejection::expired},
      {"no expiry", [] { return withoutClaim("exp"); }, Rejection::expired},
      {"no subject", [] { return withoutClaim("sub"); }, Rejection::subject},
      {"empty subject", [] { return withClaim("sub", ""); }, Rejection::subject},
      {"subject with a line break", [] { return withClaim("sub", "a\nb"); }, Rejection::subject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = IdentityToken::verify(c.token(), keys, kNow);
    // Every row reports: no ASSERT ends the loop early.
    if (!c.rejection) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds claims.
      EXPECT_TRUE(result.has_value()) << IdentityToken::describe(result.error());
      if (!result) continue;
      EXPECT_EQ(result->subject, "001234.abcdef.5678");
      EXPECT_EQ(result->email, "a@example.com");
    } else {
      EXPECT_FALSE(result.has_value()) << "accepted";
      // A wrongly accepted token has no error to read, so the row stops here and the loop goes on.
      if (result) continue;
      EXPECT_EQ(result.error(), *c.rejection) << IdentityToken::describe(result.error());
    }
  }
}

constexpr std::string_view kOidcIssuer = "https://id.example.org/realm";
constexpr std::string_view kOidcClient = "ombrel-family";
// Placed in the claims and also passed to verify, so the two agree unless a row changes or removes
// the claim.
constexpr std::string_view kNonce = "bm9uY2UtZGlnZXN0";

// Has neither email nor azp: with a single audience, a token without azp is accepted.
Json oidcClaims() {
  return Json{{"iss", kOidcIssuer}, {"aud", kOidcClient}, {"exp", kNow + 600},
              {"iat", kNow},        {"sub", "user-1"},    {"nonce", kNonce}};
}
Json ecHeader() {
  return Json{{"kid", trustedIssuer().ecKid()}, {"alg", "ES256"}};
}
// A null value erases the claim, so "no issue time" has no iat at all. Anything else replaces or
// adds it, and the token is signed afterwards.
std::string oidcWith(const std::string& name, const Json& value, bool es256 = true) {
  auto c = oidcClaims();
  if (value.is_null()) {
    c.erase(name);
  } else {
    c[name] = value;
  }
  return es256 ? trustedIssuer().signES256(ecHeader(), c) : trustedIssuer().sign(header(), c);
}

// appleRules comes last with a default, so rows can leave it out; a row that sets it is verified
// with IdentityToken::kApple instead of the issuer's rules.
struct RulesCase {
  const char* name;
  std::function<std::string()> token;
  std::optional<Rejection> rejection;  // nullopt: accepted
  bool appleRules = false;
};

// The issue time has a leeway as well: 20 seconds ahead passes and 120 seconds ahead is refused.
// The issuer is compared exactly, so one more slash at its end is another issuer.
TEST(IdentityToken, AnIssuersRulesAllowES256AndCheckIssueTimeAndAuthorizedParty) {
  const auto rules = IdentityToken::openIdConnect(kOidcIssuer, kOidcClient);
  const auto goodES = [] { return trustedIssuer().signES256(ecHeader(), oidcClaims()); };
  const RulesCase cases[] = {
      {"ES256", goodES, std::nullopt},
      {"RS256", [] { return trustedIssuer().sign(header(), oidcClaims()); }, std::nullopt},
      {"ES256 by the provider's rules",
       [] {
         // These claims carry the issuer and audience those rules expect and the right nonce, so
         // the algorithm is the only thing left to refuse.
         auto c = claims();
         c["nonce"] = kNonce;
         return trustedIssuer().signES256(ecHeader(), c);
       },
       Rejection::algorithm, true},
      {"ES256 header over the RSA key",
       [] {
         // The kid still names the RSA key while the signature comes from the P-256 key. ES256 is
         // allowed by the rules, so the mismatch has to surface in the signature check, not as an
         // algorithm.
         auto h = header();
         h["alg"] = "ES256";
         return trustedIssuer().signES256(h, oidcClaims());
       },
       Rejection::signature},
      {"RS256 header over the P-256 key",
       [] {
         // The mirror of the row above: the kid names the P-256 key, but the header says RS256 and
         // an RSA signature follows.
         auto h = ecHeader();
         h["alg"] = "RS256";
         return trustedIssuer().sign(h, oidcClaims());
       },
       Rejection::signature},
      {"ES256 signature in DER",
       [&] {
         // JOSE's raw form only: the DER a plain ECDSA call gives is refused.
         auto t = goodES();
         // The raw form is 64 bytes, r in the first 32 and s in the last 32.
         auto raw = *decodeBase64URLStrict(t.substr(t.rfind('.') + 1));
         // Opens a DER sequence of 0x44 = 68 bytes, which is two integers of 2 header bytes and
         // 0x20 = 32 value bytes each.
         Bytes der{0x30, 0x44, 0x02, 0x20};
         der.insert(der.end(), raw.begin(), raw.begin() + 32);
         der.insert(der.end(), {0x02, 0x20});
         der.insert(der.end(), raw.begin() + 32, raw.end());
         return t.substr(0, t.rfind('.') + 1) + Base64::encodeURL(der);
       },
       Rejection::signature},
      {"ES256 signature flipped",
       [&] {
         auto t = goodES();
         auto raw = *decodeBase64URLStrict(t.substr(t.rfind('.') + 1));
         // Changes one bit inside r. The length stays at 64 bytes, so the row tests the
         // signature's arithmetic and not its size.
         raw[10] ^= 1;
         return t.substr(0, t.rfind('.') + 1) + Base64::encodeURL(raw);
       },
       Rejection::signature},
      {"HS256",
       [] {
         auto h = ecHeader();
         h["alg"] = "HS256";
         return trustedIssuer().signES256(h, oidcClaims());
       },
       Rejection::algorithm},
      {"ES384",
       [] {
         // The key and the signature are those of a good ES256 token; the name in the header alone
         // is enough for refusal.
         auto h = ecHeader();
         h["alg"] = "ES384";
         return trustedIssuer().signES256(h, oidcClaims());
       },
       Rejection::algorithm},
      {"the provider's issuer", [] { return oidcWith("iss", "https://appleid.apple.com"); },
       Rejection::issuer},
      {"issuer with a trailing slash",
       [] { return oidcWith("iss", std::string(kOidcIssuer) + "/"); }, Rejection::issuer},
      {"the provider's audience", [] { return oidcWith("aud", "com.ombrel.signin"); },
       Rejection::audience},
      {"no issue time", [] { return oidcWith("iat", nullptr); }, Rejection::issuedAt},
      {"issued in the future", [] { return oidcWith("iat", kNow + 120); }, Rejection::issuedAt},
      {"issued a little ahead, within the leeway", [] { return oidcWith("iat", kNow + 20); },
       std::nullopt},
      {"issue time as text", [] { return oidcWith("iat", std::to_string(kNow)); },
       Rejection::issuedAt},
      {"expired", [] { return oidcWith("exp", kNow - 60); }, Rejection::expired},
      {"several audiences with ours as azp",
       [] {
         // Built by hand because oidcWith changes a single claim and this row needs both aud and
         // azp.
         auto c = oidcClaims();
         c["aud"] = Json::array({"other", kOidcClient});
         c["azp"] = kOidcClient;
         return trustedIssuer().signES256(ecHeader(), c);
       },
       std::nullopt},
      {"several audiences without azp",
       [] {
         return oidcWith("aud", Json::array({"other", kOidcClient}));
       },
       Rejection::audience},
      {"azp of another client", [] { return oidcWith("azp", "other"); }, Rejection::audience},
      {"no nonce", [] { return oidcWith("nonce", nullptr); }, Rejection::nonce},
      {"another nonce", [] { return oidcWith("nonce", "b3RoZXI"); }, Rejection::nonce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The issuer's own set holds its RSA and its P-256 key, so the kid in each header decides
    // which one is used.
    auto result = IdentityToken::verify(c.token(), trustedIssuer().publicKeys(), kNow,
                                        c.appleRules ? IdentityToken::kApple : rules, kNonce);
    if (!c.rejection) {
      EXPECT_TRUE(result.has_value()) << IdentityToken::describe(result.error());
      if (result) {
        EXPECT_EQ(result->subject, "user-1");
      }
    } else {
      EXPECT_FALSE(result.has_value()) << "accepted";
      if (!result) {
        EXPECT_EQ(result.error(), *c.rejection) << IdentityToken::describe(result.error());
      }
    }
  }
  // Takes no keys and no time, so what it returns is only what the token says about itself. Text
  // that is not a token gives nullopt.
  EXPECT_EQ(IdentityToken::unverifiedIssuer(goodES()), std::string(kOidcIssuer));
  EXPECT_EQ(IdentityToken::unverifiedIssuer("not.a-token"), std::nullopt);
}

// The token is valid in every other respect. With no key to look up, the reason must be unknownKey
// and not signature.
TEST(IdentityToken, AnEmptyKeySetTrustsNoToken) {
  auto result = IdentityToken::verify(trustedIssuer().sign(header(), claims()), Jwks(), kNow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Rejection::unknownKey);
}

// The subject is derived from the address without regard to case, so both spellings give one user,
// while the email claim keeps the spelling it was given.
TEST(DevIssuer, TokensVerifyAndTheSubjectFollowsTheAddressWhateverItsCase) {
  auto token = trustedIssuer().token("Someone@Example.com", kNow);
  auto claims = IdentityToken::verify(token, trustedIssuer().publicKeys(), kNow);
  ASSERT_TRUE(claims.has_value()) << IdentityToken::describe(claims.error());
  EXPECT_EQ(claims->subject, DevIssuer::subjectFor("someone@example.com"));
  EXPECT_NE(claims->subject, DevIssuer::subjectFor("someone-else@example.com"));
  EXPECT_EQ(claims->email, "Someone@Example.com");
  // Another run of the service has another key: its tokens are not trusted here.
  EXPECT_FALSE(
      IdentityToken::verify(otherIssuer().token("a@b", kNow), trustedIssuer().publicKeys(), kNow));
}

}  // namespace
}  // namespace ombrel::cloud
