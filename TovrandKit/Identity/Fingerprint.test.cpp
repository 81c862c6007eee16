/*
 * Checks the fingerprint against a known vector, and checks which texts ofBase64 accepts.
 */
#include "TovrandKit/Identity/Fingerprint.h"

#include <gtest/gtest.h>

#include "TovrandKit/Identity/CryptoVectorsTesting.h"

namespace ombrel {
namespace {

using testing::cryptoVectors;

TEST(Fingerprint, MatchesTheVector) {
  const auto& mac = cryptoVectors()["mac"];
  auto expected = testing::fromHex(mac["fingerprintHex"].get<std::string>());
  auto fromText = Fingerprint::ofBase64(mac["publicKey"].get<std::string>());
  ASSERT_TRUE(fromText);
  EXPECT_EQ(Bytes(fromText->begin(), fromText->end()), expected);
  // The text and the raw bytes must lead to the same digest, whose URL form of base64 is fixed by
  // the vector too.
  auto fromBytes = Fingerprint::of(testing::base64(mac["publicKey"]));
  EXPECT_EQ(fromBytes, *fromText);
  EXPECT_EQ(Base64::encodeURL(fromBytes), mac["fingerprintBase64url"].get<std::string>());
}

TEST(Fingerprint, OfBase64IsNothingForTextThatIsNotBase64ButNeedsNoValidKey) {
  EXPECT_FALSE(Fingerprint::ofBase64("not base64"));
  // Four characters carry three bytes, so a fifth one, even '=', makes the text malformed.
  EXPECT_FALSE(
      Fingerprint::ofBase64("QUJD"
                            "="));
  auto any = Fingerprint::ofBase64("QUJD");  // "ABC"
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, Fingerprint::of(toBytes("ABC")));
}

}  // namespace
}  // namespace ombrel
