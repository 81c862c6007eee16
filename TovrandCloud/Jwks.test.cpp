/*
 * Feeds Jwks key sets made from real published keys with single members altered, and checks which
 * keys are kept, which are skipped and which make the whole set fail. The helpers copy an issuer's
 * RSA or P-256 key under a chosen id, so many ids may share the same key material. Refusals are
 * matched on a part of the error text, which ties each case to its cause. The last test goes
 * through files, where the path must show up in the error.
 */
#include "TovrandCloud/Jwks.h"

#include <fstream>

#include <gtest/gtest.h>

#include "TovrandCloud/DevIssuer.h"
#include "TovrandKit/Stores/Linux/TemporaryFolder.h"

namespace ombrel::cloud {
namespace {

// Created on first use and kept, so the costly key generation happens once for all tests.
const DevIssuer& issuer() {
  static const DevIssuer i = *DevIssuer::create();
  return i;
}

// Relies on the issuer publishing its RSA key first and its P-256 key second; ecKey takes index 1.
// Both change a copy.
Json rsaKey(const std::string& kid) {
  auto key = issuer().publicJwks()["keys"][0];
  key["kid"] = kid;
  return key;
}

Json keySet(const std::vector<Json>& keys) {
  Json list = Json::array();
  for (const auto& key : keys) list.push_back(key);
  return Json{{"keys", list}};
}

Json ecKey(const std::string& kid) {
  auto key = issuer().publicJwks()["keys"][1];
  key["kid"] = kid;
  return key;
}

// Eight keys go in and three stay: "ec", "a" and "b". Each of the other five differs from a usable
// key in one member only, so a wrongly kept one points to the check that let it through.
TEST(Jwks, ReadsRsaAndP256SigningKeysAndSkipsOthers) {
  auto encryption = rsaKey("enc");
  encryption["use"] = "enc";
  auto otherAlg = rsaKey("ps");
  otherAlg["alg"] = "PS256";
  auto otherCurve = ecKey("p384");
  otherCurve["crv"] = "P-384";
  auto noCurve = ecKey("nocrv");
  noCurve.erase("crv");
  auto es384 = ecKey("es384");
  es384["alg"] = "ES384";
  auto set = Jwks::parse(keySet({ecKey("ec"), rsaKey("a"), encryption, otherAlg, otherCurve,
                                 noCurve, es384, rsaKey("b")})
                             .dump());
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->size(), 3u);
  EXPECT_NE(set->key("a"), nullptr);
  EXPECT_NE(set->key("b"), nullptr);
  ASSERT_NE(set->key("ec"), nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(set->key("ec"), "EC"));
  for (const char* skipped : {"enc", "ps", "p384", "nocrv", "es384"}) {
    EXPECT_EQ(set->key(skipped), nullptr) << skipped;
  }
  // Written back in the set's own form, a key reads the same.
  auto again = Jwks::parse(keySet({Jwks::publicJwk("ec", *set->key("ec"))}).dump());
  ASSERT_TRUE(again.has_value()) << again.error();
  // EVP_PKEY_eq gives 1 only for equal keys; 0 and negative values mean different or not
  // comparable, so the test compares with 1.
  EXPECT_EQ(EVP_PKEY_eq(again->key("ec"), set->key("ec")), 1);
}

struct MalformedCase {
  const char* name;
  std::string text;
  const char* reason;  // part of the error
};

// The "exponent huge" text is 44 characters, or 33 bytes, with a first byte that is not zero and
// an odd last one, so only the limit of 8 bytes can refuse it.
TEST(Jwks, RefusesASetItCannotReadWithAReasonNamingTheKey) {
  auto withMember = [](const std::string& name, const Json& value) {
    auto key = rsaKey("k1");
    key[name] = value;
    return keySet({key}).dump();
  };
  auto withoutMember = [](const std::string& name) {
    auto key = rsaKey("k1");
    key.erase(name);
    return keySet({key}).dump();
  };
  // A real key of half the minimum size. It is well formed throughout, so its length is the sole
  // reason for refusal.
  Jwks::Key small(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}), EVP_PKEY_free);
  ASSERT_TRUE(small);
  const MalformedCase cases[] = {
      {"not JSON", "{\"keys\": [", "not JSON"},
      {"truncated", keySet({rsaKey("k1")}).dump().substr(0, 100), "not JSON"},
      {"an array", "[]", "not a JSON object"},
      {"no keys", "{}", "\"keys\""},
      {"keys not an array", R"({"keys": {}})", "\"keys\""},
      {"empty set", R"({"keys": []})", "no usable signing key"},
      {"only other keys", R"({"keys": [{"kty": "EC", "kid": "e"}]})", "no usable signing key"},
      {"P-256 point not on the curve",
       keySet({[] {
         // Both coordinates keep the right size, so the length check passes and the curve check
         // has to catch the pair.
         auto key = ecKey("e1");
         key["y"] = key["x"];
         return key;
       }()})
           .dump(),
       "not a point on P-256"},
      {"P-256 coordinate short",
       keySet({[] {
         // Valid base64url, but only three bytes, so it fails on length before any point is built.
         auto key = ecKey("e1");
         key["x"] = "AAAA";
         return key;
       }()})
           .dump(),
       "32 bytes"},
      {"P-256 without y",
       keySet({[] {
         auto key = ecKey("e1");
         key.erase("y");
         return key;
       }()})
           .dump(),
       "key 0 (\"e1\") has no base64url \"x\" and \"y\""},
      {"a key not an object", R"({"keys": [1]})", "key 0"},
      {"no kty", withoutMember("kty"), "key 0"},
      {"no kid", withoutMember("kid"), "key 0 has no \"kid\""},
      {"no modulus", withoutMember("n"), "key 0 (\"k1\")"},
      {"modulus with padding", withMember("n", rsaKey("k1")["n"].get<std::string>() + "="),
       "\"n\""},
      {"modulus in standard base64", withMember("n", "ab+/"), "\"n\""},
      {"exponent even", withMember("e", "AQAA"), "exponent"},
      {"exponent huge", withMember("e", "B" + std::string(42, 'A') + "B"), "exponent"},
      {"1024-bit key", keySet({Jwks::publicJwk("small", *small)}).dump(), "1024 bits"},
      {"repeated kid", keySet({rsaKey("k1"), rsaKey("k1")}).dump(), "repeats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = Jwks::parse(c.text);
    // Ends the test at the first set that is wrongly accepted, since error() may not be read from
    // a set that parsed.
    ASSERT_FALSE(set.has_value());
    EXPECT_NE(set.error().find(c.reason), std::string::npos) << set.error();
  }
}

TEST(Jwks, LoadsAFileAndNamesItInErrors) {
  TemporaryFolder folder;
  auto good = folder.path() / "keys.json";
  auto broken = folder.path() / "broken.json";
  // The unnamed stream is destroyed at the end of the statement, which writes and closes the file
  // before load() opens it.
  std::ofstream(good) << issuer().publicJwks().dump();
  // Valid JSON with a number where text belongs, so the failure comes from parse() and load() must
  // still add the path.
  std::ofstream(broken) << "{\"keys\": [{\"kty\": \"RSA\", \"kid\": \"x\", \"n\": 5}]}";
  auto loaded = Jwks::load(good);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_NE(loaded->key(issuer().kid()), nullptr);
  // The missing file fails earlier, when its size is asked for, so both error routes are covered.
  for (const auto& path : {broken, folder.path() / "missing.json"}) {
    auto failed = Jwks::load(path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find(path.string()), std::string::npos) << failed.error();
  }
}

}  // namespace
}  // namespace ombrel::cloud
