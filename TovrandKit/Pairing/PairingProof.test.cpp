/*
 * Runs the proof and result functions against stored vectors and then against results made on the
 * spot. The vector tests fix the message texts and the proof so that other implementations of the
 * protocol can agree with them byte for byte. The remaining tests start from a valid proof or
 * result, change it, and expect the check to refuse it. The small helpers below read from the
 * vectors on each call, so a test may alter what it gets without affecting another.
 */
#include "TovrandKit/Pairing/PairingProof.h"

#include <gtest/gtest.h>

#include "TovrandKit/Identity/CryptoVectorsTesting.h"
#include "TovrandKit/Identity/Fingerprint.h"
#include "TovrandKit/Pairing/PairingSecret.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Sealing/SealingTesting.h"

namespace ombrel {
namespace {

using testing::cryptoVectors;
using testing::fromHex;

const Json& pairing() {
  return cryptoVectors()["pairing"];
}
DeviceInfo phone() {
  // Dereferenced without a check: the vectors must hold a device that decodes.
  return *DeviceInfo::fromJson(pairing()["remote"]);
}
std::string macId() {
  return pairing()["macId"].get<std::string>();
}
Bytes secretBytes() {
  return fromHex(pairing()["secretHex"].get<std::string>());
}

// The link a phone would have read for the vector computer. verifyResult looks at its macId and
// fingerprint; the secret and the name play no part there.
PairingLink vectorLink() {
  PairingLink link{macId(),
                   *Fingerprint::ofBase64(cryptoVectors()["mac"]["publicKey"].get<std::string>()),
                   {},
                   "Mac"};
  auto secret = secretBytes();
  std::copy(secret.begin(), secret.end(), link.secret.begin());
  return link;
}

TEST(PairingProofVectors, ProofMessageAndProofAgree) {
  EXPECT_EQ(toString(PairingProof::proofMessage(macId(), phone())),
            pairing()["proofMessage"].get<std::string>());
  auto proof = PairingProof::makeProof(secretBytes(), macId(), phone());
  EXPECT_EQ(Base64::encode(proof), pairing()["proof"].get<std::string>());
  EXPECT_EQ(Base64::encodeURL(secretBytes()), pairing()["secretBase64url"].get<std::string>());
}

// Starts from the request's JSON text, so it also covers how the proof and the device are decoded.
// The same proof must pass the bare check and then a PairingSecret holding the same 32 bytes.
TEST(PairingProofVectors, TheVectorPairRequestRedeemsTheVectorSecret) {
  auto request =
      PairRequest::fromJson(*JsonCoding::parse(pairing()["pairRequestJSON"].get<std::string>()));
  ASSERT_TRUE(request);
  EXPECT_TRUE(
      PairingProof::isValidProof(request->proof, secretBytes(), request->macId, request->remote));
  Digest value{};
  auto secret = secretBytes();
  std::copy(secret.begin(), secret.end(), value.begin());
  auto now = WallClock::now();
  // Created and redeemed at the same now, which lies inside the time window, so the result depends
  // on the proof alone.
  PairingSecret code(value, now);
  EXPECT_TRUE(code.redeem(request->proof, macId(), request->remote, now));
}

TEST(PairingProofVectors, ResultMessageAndSignedResultAgree) {
  EXPECT_EQ(toString(PairingProof::resultMessage(macId(), phone(), true)),
            pairing()["resultMessageApproved"].get<std::string>());
  auto result = PairResult::fromJson(pairing()["pairResult"]);
  ASSERT_TRUE(result);
  EXPECT_EQ(PairingProof::verifyResult(vectorLink(), phone(), *result),
            pairing()["expect"]["pairResultVerifies"].get<bool>());
  // The signature covers the ending "|true" or "|false", so flipping the flag makes verifyResult
  // rebuild a different text from the one that was signed.
  result->approved = !result->approved;
  EXPECT_EQ(PairingProof::verifyResult(vectorLink(), phone(), *result),
            pairing()["expect"]["verifiesWithApprovedFlipped"].get<bool>());
}

TEST(PairingProof, ProofsOfAnotherLengthAreInvalid) {
  auto proof = PairingProof::makeProof(secretBytes(), macId(), phone());
  Bytes shorter(proof.begin(), proof.end() - 1);
  Bytes longer(proof.begin(), proof.end());
  // The first 32 bytes are still the right proof, so a comparison that stopped at the expected
  // length would wrongly accept this one.
  longer.push_back(0);
  EXPECT_TRUE(PairingProof::isValidProof(proof, secretBytes(), macId(), phone()));
  EXPECT_FALSE(PairingProof::isValidProof(shorter, secretBytes(), macId(), phone()));
  EXPECT_FALSE(PairingProof::isValidProof(longer, secretBytes(), macId(), phone()));
  EXPECT_FALSE(PairingProof::isValidProof(Bytes{}, secretBytes(), macId(), phone()));
}

TEST(PairingProof, OurResultsVerifyOnThePhoneSideForApprovalAndDenial) {
  auto mac = testing::vectorIdentity("mac");
  // A denial has to verify as well: a true from verifyResult means the answer is genuine, and the
  // caller still has to read approved.
  for (bool approved : {true, false}) {
    auto result = PairingProof::makeResult(mac, phone(), approved);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->macId, mac.id());
    EXPECT_EQ(result->remoteId, phone().id);
    EXPECT_EQ(result->approved, approved);
    EXPECT_EQ(result->macPublicKey, mac.publicKeyBase64());
    EXPECT_EQ(result->signature.size(), 64u);
    EXPECT_TRUE(PairingProof::verifyResult(vectorLink(), phone(), *result));
  }
}

TEST(PairingProof, VerifyResultRejectsEveryForgery) {
  auto mac = testing::vectorIdentity("mac");
  auto other = testing::vectorIdentity("phone");  // any key but the link's
  auto good = *PairingProof::makeResult(mac, phone(), true);
  // Claims the computer's id but signs with another key. The empty deleter leaves that key owned
  // by other, which must outlive the temporary identity; it does, as it lives until the end of the
  // test.
  auto forgedByOther = *PairingProof::makeResult(
      DeviceIdentity(mac.id(), std::shared_ptr<const SigningKey>(&other.key(), [](auto*) {})),
      phone(), true);
  // The other key, signing honestly for itself, still does not match the link's fingerprint.
  ASSERT_NE(forgedByOther.macPublicKey, good.macPublicKey);

  struct Case {
    const char* name;
    PairResult result;
  };
  // Copies the valid result and applies a single edit, so a refusal can be traced to that edit.
  auto changed = [&](auto edit) {
    auto r = good;
    edit(r);
    return r;
  };
  // Together these reach every step of verifyResult: the two id comparisons, the fingerprint match
  // and the signature. The swapped signature, for example, passes the first three and fails only
  // at the last.
  const Case cases[] = {
      {"signed by a key the link does not name", forgedByOther},
      {"our key's text swapped in over another key's signature",
       changed([&](PairResult& r) { r.signature = forgedByOther.signature; })},
      {"another remote id", changed([](PairResult& r) { r.remoteId = "someone-else"; })},
      {"another mac id", changed([](PairResult& r) { r.macId = "another-mac"; })},
      {"approval flipped", changed([](PairResult& r) { r.approved = false; })},
      {"key not base64", changed([](PairResult& r) { r.macPublicKey = "???"; })},
      {"signature truncated", changed([](PairResult& r) { r.signature.pop_back(); })},
      {"signature byte changed", changed([](PairResult& r) { r.signature[10] ^= 1; })},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(PairingProof::verifyResult(vectorLink(), phone(), c.result)) << c.name;

  // Here the result is untouched and the phone asking is a different one, so the remote id
  // comparison refuses it.
  DeviceInfo someoneElse = phone();
  someoneElse.id = "someone-else";
  EXPECT_FALSE(PairingProof::verifyResult(vectorLink(), someoneElse, good));
}

}  // namespace
}  // namespace ombrel
