/*
 * Checks that private scalars and public keys agree with the vectors, that generated keys are
 * compact-representable and survive a trip through their raw form, that bad scalars are refused,
 * and that copies of a key can sign on several threads. Signatures are judged by SignatureCheck,
 * which takes the public key as base64 text.
 */
#include "TovrandKit/Identity/SoftwareSigningKey.h"

#include <gtest/gtest.h>

#include "TovrandKit/Identity/CryptoVectorsTesting.h"
#include "TovrandKit/Identity/SignatureCheck.h"

namespace ombrel {
namespace {

using testing::cryptoVectors;
using testing::fromHex;

TEST(SoftwareSigningKey, VectorScalarsGiveTheVectorPublicKeys) {
  for (const char* device : {"mac", "phone"}) {
    const auto& v = cryptoVectors()[device];
    auto key = SoftwareSigningKey::fromRawRepresentation(
        fromHex(v["privateScalarHex"].get<std::string>()));
    ASSERT_TRUE(key) << device;
    EXPECT_EQ(Base64::encode(key->publicKeyData()), v["publicKey"].get<std::string>()) << device;
    EXPECT_EQ(*key->rawRepresentation(), fromHex(v["privateScalarHex"].get<std::string>()));
  }
}

TEST(SoftwareSigningKey, GeneratedKeysAreCompactRepresentable) {
  // Half of all P-256 points have the larger y; without the negation about 32 of these would.
  for (int i = 0; i < 64; ++i) {
    // A single key would pass by luck half the time; 64 in a row would do so with a chance of one
    // in 2^64.
    auto key = SoftwareSigningKey::generate();
    ASSERT_TRUE(key);
    const auto& pub = key->publicKeyData();
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub[0], 0x04);
    EXPECT_TRUE(P256::isCompact(pub));
    // The stored scalar rebuilds the same (possibly negated) key, which still signs for it.
    auto scalar = key->rawRepresentation();
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->size(), 32u);
    auto again = SoftwareSigningKey::fromRawRepresentation(*scalar);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKeyData(), pub);
    auto sig = again->sign(toBytes("x"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(SignatureCheck::verify(*sig, toBytes("x"), Base64::encode(pub)));
  }
}

TEST(SoftwareSigningKey, CompactnessComparesYWithPMinusY) {
  // y = 1 is the smaller; y = p − 1 the larger.
  Bytes small(65, 0);
  // With x = 0, neither y = 1 nor y = p − 1 satisfies the curve equation, so this test needs
  // isCompact to compare y without checking that the point is on the curve.
  small[0] = 0x04;
  small[64] = 1;
  Bytes large = small;
  auto pMinusOne = fromHex("ffffffff00000001000000000000000000000000fffffffffffffffffffffffe");
  // Offset 33 is where y begins, after the prefix byte and 32 bytes of x.
  std::copy(pMinusOne.begin(), pMinusOne.end(), large.begin() + 33);
  EXPECT_TRUE(P256::isCompact(small));
  EXPECT_FALSE(P256::isCompact(large));
}

TEST(SoftwareSigningKey, InvalidScalarsAreRefusedWithoutShowingThem) {
  auto order = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // A valid scalar is 32 bytes with a value from 1 to n − 1. These are zero, n itself, a value
  // above n, one byte too few, one too many, and none.
  const Bytes cases[] = {Bytes(32, 0),    order,           Bytes(32, 0xff),
                         Bytes(31, 0x11), Bytes(33, 0x11), {}};
  for (const auto& scalar : cases) {
    auto key = SoftwareSigningKey::fromRawRepresentation(scalar);
    ASSERT_FALSE(key);
    // The repeated 0xff and 0x11 bytes would show up as these runs if the reason quoted the scalar
    // in lower-case hex.
    EXPECT_EQ(key.error().reason.find("ffff"), std::string::npos);
    EXPECT_EQ(key.error().reason.find("1111"), std::string::npos);
  }
}

TEST(SoftwareSigningKey, CopiesShareTheKeyAndSignConcurrently) {
  auto key = SoftwareSigningKey::generate();
  ASSERT_TRUE(key);
  auto keyText = Base64::encode(key->publicKeyData());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = *key, &keyText, &bad, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread 3 signs "3000" to "3049", so no two threads share a message.
        auto data = toBytes(std::to_string(t * 1000 + i));
        auto sig = copy.sign(data);
        if (!sig || !SignatureCheck::verify(*sig, data, keyText)) ++bad;
      }
    });
  }
  // The threads refer to keyText and bad, so they must end before bad is read and before either
  // goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace ombrel
