/*
 * Builds the exact byte strings that the two sides authenticate, and makes and checks the HMAC
 * proof and the signed result over them. Maker and checker call the same message function, so a
 * change to a message affects both at once and breaks peers that still use the old text.
 */
#include "TovrandKit/Pairing/PairingProof.h"

#include "TovrandKit/Identity/Fingerprint.h"
#include "TovrandKit/Identity/SignatureCheck.h"

namespace ombrel::PairingProof {

Bytes proofMessage(std::string_view macId, const DeviceInfo& remote) {
  std::string text = "tovrand-pair-v1|";
  // For macId "m", remote id "p" and key text "K" this gives "tovrand-pair-v1|m|p|K". The key goes
  // in as text, so another spelling of the same key gives another proof.
  text.append(macId).append("|").append(remote.id).append("|").append(remote.publicKey);
  return toBytes(text);
}

Digest makeProof(std::span<const std::uint8_t> secret, std::string_view macId,
                 const DeviceInfo& remote) {
  return P256::hmacSha256(secret, proofMessage(macId, remote));
}

bool isValidProof(std::span<const std::uint8_t> proof, std::span<const std::uint8_t> secret,
                  std::string_view macId, const DeviceInfo& remote) {
  const Digest expected = makeProof(secret, macId, remote);
  return P256::equalConstantTime(proof, expected);
}

Bytes resultMessage(std::string_view macId, const DeviceInfo& remote, bool approved) {
  std::string text = "tovrand-pair-result-v1|";
  text.append(macId).append("|").append(remote.id).append("|").append(remote.publicKey);
  text.append(approved ? "|true" : "|false");
  return toBytes(text);
}

std::expected<PairResult, KeyError> makeResult(const DeviceIdentity& identity,
                                               const DeviceInfo& remote, bool approved) {
  // The same identity.id() goes into the signed text and into the result; verifyResult rebuilds
  // the text from the result's macId, so the two must agree.
  auto signature = identity.sign(resultMessage(identity.id(), remote, approved));
  if (!signature) return std::unexpected(signature.error());
  return PairResult{identity.id(), remote.id, approved, identity.publicKeyBase64(),
                    std::move(*signature)};
}

bool verifyResult(const PairingLink& link, const DeviceInfo& me, const PairResult& result) {
  if (result.macId != link.macId) return false;
  if (result.remoteId != me.id) return false;
  auto fingerprint = Fingerprint::ofBase64(result.macPublicKey);
  // Ties the key in the result to the link before that key is used below; without this step, a
  // result signed by an unrelated key would verify against itself.
  if (!fingerprint || !P256::equalConstantTime(*fingerprint, link.fingerprint)) return false;
  // The message is rebuilt with the phone's own id and public key, so a result signed for the same
  // id but a different key does not verify.
  return SignatureCheck::verify(result.signature, resultMessage(result.macId, me, result.approved),
                                result.macPublicKey);
}

}  // namespace ombrel::PairingProof
