/*
 * Builds the phone's pairing request from a scanned link and turns the host's reply into an
 * outcome, keeping no state, so the caller must pass the same link and device info to both calls.
 */
#include "TovrandCompanion/Pairing/PhonePairing.h"

#include "TovrandKit/Pairing/PairingProof.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::companion::PhonePairing {

Bytes request(const PairingLink& link, const DeviceInfo& me) {
  auto proof = PairingProof::makeProof(link.secret, link.macId, me);
  PairRequest request{link.macId, me, Bytes(proof.begin(), proof.end())};
  return JsonCoding::dumpBytes(request.toJson());
}

std::optional<Outcome> readResult(const PairingLink& link, const DeviceInfo& me,
                                  std::string_view from, std::string_view type,
                                  std::span<const std::uint8_t> payload,
                                  WallClock::time_point now) {
  if (type != kResultType || from != link.macId) return std::nullopt;
  auto json = JsonCoding::parse(payload);
  // A default Outcome is unverified with no host, so each early failure takes the same form.
  if (!json) return Outcome{};
  auto result = PairResult::fromJson(*json);
  // Verification comes before approved is read, so even a denial counts only when it verifies.
  if (!result || !PairingProof::verifyResult(link, me, *result)) return Outcome{};
  if (!result->approved) return Outcome{Answer::denied, std::nullopt};
  return Outcome{Answer::approved,
                 PairedPeer{link.macId, link.macName, DeviceKind::mac, result->macPublicKey, now}};
}

}  // namespace ombrel::companion::PhonePairing
