/*
 * Runs the signature check over shared vectors, over damaged keys and signatures, and over fresh
 * signatures from SoftwareSigningKey. The damaged inputs start from the vector's key or signature
 * and mostly change one part of it, so a false answer can be put down to that part. The last test
 * goes the other way and ties signing and checking together, from a private scalar to the base64
 * text of its public key.
 */
#include "TovrandKit/Identity/SignatureCheck.h"

#include <gtest/gtest.h>

#include "TovrandKit/Identity/CryptoVectorsTesting.h"
#include "TovrandKit/Identity/SoftwareSigningKey.h"

namespace ombrel {
namespace {

using testing::base64;
using testing::cryptoVectors;

const Json& vector() {
  return cryptoVectors()["signatureCheck"];
}

TEST(SignatureCheckVectors, EveryCaseAgrees) {
  const auto& v = vector();
  auto data = base64(v["dataBase64"]);
  auto key = v["publicKey"].get<std::string>();
  auto raw = base64(v["rawSignature"]);
  EXPECT_EQ(SignatureCheck::verify(raw, data, key), v["expect"]["raw"].get<bool>());
  EXPECT_EQ(SignatureCheck::verify(base64(v["derSignature"]), data, key),
            v["expect"]["der"].get<bool>());
  EXPECT_EQ(SignatureCheck::verify(raw, data, v["compressedPublicKey"].get<std::string>()),
            v["expect"]["compressedKey"].get<bool>());
  // Flipping one bit keeps the length and changes only the message's digest. The index needs the
  // vector's data to be non-empty.
  auto changed = data;
  changed[0] ^= 0x01;
  EXPECT_EQ(SignatureCheck::verify(raw, changed, key),
            v["expect"]["oneDataByteChanged"].get<bool>());
}

TEST(SignatureCheckVectors, ADerSignatureIsNotReadAsRawEvenWhenItHappensToBe64Bytes) {
  // The vector's DER form is 71 bytes; its first 64 bytes are not a signature either.
  auto der = base64(vector()["derSignature"]);
  // At 64 bytes the length matches the raw form, so the refusal has to come from the contents and
  // not from the size.
  der.resize(64);
  EXPECT_FALSE(SignatureCheck::verify(der, base64(vector()["dataBase64"]),
                                      vector()["publicKey"].get<std::string>()));
}

Bytes validKey() {
  return base64(vector()["publicKey"]);
}

struct KeyCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  std::string publicKey;
};

class MalformedKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MalformedKeys, AreFalseNotErrors) {
  EXPECT_FALSE(SignatureCheck::verify(base64(vector()["rawSignature"]),
                                      base64(vector()["dataBase64"]), GetParam().publicKey));
}

// Changes the decoded key and encodes it again, so the text stays valid base64 and only the key
// bytes are wrong.
std::string withByte(std::size_t index, std::uint8_t value) {
  auto key = validKey();
  key[index] = value;
  return Base64::encode(key);
}

std::string offCurve() {
  auto key = validKey();
  // Byte 64 is the last byte of y, after the prefix and 32 bytes of x. For one x the curve has
  // only y and p − y, so a y changed by one no longer fits.
  key[64] ^= 0x01;
  return Base64::encode(key);
}

// x = p, a coordinate outside the field.
std::string coordinateTooLarge() {
  auto key = validKey();
  auto p = testing::fromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // Starts at 1 to keep the 0x04 prefix and overwrite just the 32 bytes of x.
  std::copy(p.begin(), p.end(), key.begin() + 1);
  return Base64::encode(key);
}

// In the Unpadded case, 65 bytes encode to 88 characters with one '=' at the end, so keeping 87
// drops exactly the padding.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedKeys,
    ::testing::Values(KeyCase{"NotBase64", "not base64!"},
                      KeyCase{"Unpadded", Base64::encode(validKey()).substr(0, 87)},
                      KeyCase{"Empty", ""},
                      KeyCase{"Compressed", vector()["compressedPublicKey"].get<std::string>()},
                      KeyCase{"HybridPrefix06", withByte(0, 0x06)},
                      KeyCase{"HybridPrefix07", withByte(0, 0x07)}, KeyCase{"OffCurve", offCurve()},
                      KeyCase{"CoordinateNotBelowP", coordinateTooLarge()},
                      KeyCase{"AllZeroPoint", Base64::encode(Bytes(65, 0))},
                      KeyCase{"Infinity", Base64::encode(Bytes{0x00})},
                      KeyCase{"TrailingByte",
                              [] {
                                // 66 bytes encode without padding, so this text is proper base64
                                // and only the key's length is wrong.
                                auto k = validKey();
                                k.push_back(0);
                                return Base64::encode(k);
                              }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignatureCheck, MalformedSignaturesAreFalse) {
  auto data = base64(vector()["dataBase64"]);
  auto key = vector()["publicKey"].get<std::string>();
  auto raw = base64(vector()["rawSignature"]);
  // The order of the P-256 group. Both r and s must lie in 1 to n − 1, so r = 0 and s = n are the
  // nearest values outside each end.
  auto n = testing::fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes zeroR = raw;
  std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
  Bytes sIsN = raw;
  std::copy(n.begin(), n.end(), sIsN.begin() + 32);
  Bytes shorter(raw.begin(), raw.end() - 1);
  Bytes longer = raw;
  longer.push_back(0);
  for (const Bytes& sig : {zeroR, sIsN, shorter, longer, Bytes{}}) {
    EXPECT_FALSE(SignatureCheck::verify(sig, data, key));
  }
}

TEST(SignatureCheck, OurSignaturesAreRaw64BytesAndVerify) {
  auto key = SoftwareSigningKey::fromRawRepresentation(
      testing::fromHex(cryptoVectors()["phone"]["privateScalarHex"].get<std::string>()));
  ASSERT_TRUE(key);
  auto keyText = Base64::encode(key->publicKeyData());
  // A given r or s starts with a zero byte about once in 256 times, so many messages are signed to
  // make meeting one likelier.
  for (int i = 0; i < 64; ++i) {
    Bytes data = toBytes("message " + std::to_string(i));
    auto sig = key->sign(data);
    ASSERT_TRUE(sig);
    // Leading zero bytes of r or s must be kept, or some signatures would come out short.
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(SignatureCheck::verify(*sig, data, keyText));
    data.back() ^= 0x01;
    EXPECT_FALSE(SignatureCheck::verify(*sig, data, keyText));
  }
}

}  // namespace
}  // namespace ombrel
