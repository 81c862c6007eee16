// The bytes that bind a pairing together and the checks on both sides: the phone's HMAC proof of
// having read the link, and this computer's signed answer, which the phone checks against the
// link's fingerprint. Pure functions; proofs are compared in constant time.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Pairing/PairingLink.h"
#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Protocol/PairResult.h"

namespace ombrel::PairingProof {

// "tovrand-pair-v1|" macId "|" remote.id "|" remote.publicKey, as UTF-8.
[[nodiscard]] Bytes proofMessage(std::string_view macId, const DeviceInfo& remote);
// HMAC-SHA256 keyed with the 32 secret bytes (the phone's side).
[[nodiscard]] Digest makeProof(std::span<const std::uint8_t> secret, std::string_view macId,
                               const DeviceInfo& remote);
// A proof of any other length is invalid.
[[nodiscard]] bool isValidProof(std::span<const std::uint8_t> proof,
                                std::span<const std::uint8_t> secret, std::string_view macId,
                                const DeviceInfo& remote);

// "tovrand-pair-result-v1|" macId "|" remote.id "|" remote.publicKey "|" "true"/"false".
[[nodiscard]] Bytes resultMessage(std::string_view macId, const DeviceInfo& remote, bool approved);
// A denial is signed exactly like an approval. Fails only when signing fails.
[[nodiscard]] std::expected<PairResult, KeyError> makeResult(const DeviceIdentity& identity,
                                                             const DeviceInfo& remote,
                                                             bool approved);
// The phone's check: the result is for this link and this phone, and signed by the key whose
// fingerprint the link carries. Says nothing about whether it was approved.
[[nodiscard]] bool verifyResult(const PairingLink& link, const DeviceInfo& me,
                                const PairResult& result);

}  // namespace ombrel::PairingProof
