/*
 * Wraps a message in two layers: a body naming sender, recipient and time, and an envelope holding
 * that body's exact bytes with their signature. seal builds them from the inside out, and open
 * undoes them in reverse, checking the signature before it parses the body. The names, the time
 * and the replay cache are checked only on a body whose signature has been verified.
 */
#include "TovrandKit/Sealing/MessageSealer.h"

#include <utility>

#include "TovrandKit/Sealing/SealedBody.h"
#include "TovrandKit/Sealing/SignedBody.h"

namespace ombrel {
namespace {

// |now − ts| ≤ 300 s, in exact integer nanoseconds; a ts too far out to compare is stale.
bool isFresh(WallClock::time_point now, std::int64_t tsMillis) {
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  constexpr std::int64_t kBound =
      std::chrono::duration_cast<std::chrono::nanoseconds>(MessageSealer::kFreshness).count();
  const std::int64_t nowNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t tsNanos = 0;
  std::int64_t difference = 0;
  // The time comes from the sender and can be any 64-bit value. Beyond about 9.2e12 ms the product
  // no longer fits, and without this check it could wrap round to a time that looks fresh.
  if (__builtin_mul_overflow(tsMillis, kNanosPerMilli, &tsNanos)) return false;
  if (__builtin_sub_overflow(nowNanos, tsNanos, &difference)) return false;
  // Both ends are included and both directions count: exactly 300 s early or late passes, one
  // nanosecond more does not.
  return difference >= -kBound && difference <= kBound;
}

}  // namespace

MessageSealer::MessageSealer(DeviceIdentity identity, Clock now)
    : identity_(std::move(identity)),
      now_(std::move(now)),
      seen_(std::make_shared<SeenMessages>()) {}

std::expected<Bytes, KeyError> MessageSealer::seal(const PeerMessage& message,
                                                   std::string_view recipientId) const {
  // Truncated toward zero.
  const auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch());
  SealedBody sealed{identity_.id(), std::string(recipientId), ts.count(), message};
  Bytes body = JsonCoding::dumpBytes(sealed.toJson());
  // Signs the very bytes that are then moved into the envelope; encoding the body a second time
  // could give bytes that the signature does not match.
  auto sig = identity_.sign(body);
  if (!sig) return std::unexpected(sig.error());
  return JsonCoding::dumpBytes(SignedBody{std::move(body), std::move(*sig)}.toJson());
}

std::expected<PeerMessage, SealError> MessageSealer::open(std::span<const std::uint8_t> envelope,
                                                          std::string_view senderId,
                                                          const PeerLookup& peers) const {
  auto envelopeJson = JsonCoding::parse(envelope);
  if (!envelopeJson) return std::unexpected(SealError::malformed);
  auto signedBody = SignedBody::fromJson(*envelopeJson);
  if (!signedBody) return std::unexpected(SealError::malformed);

  auto peer = peers.peer(senderId);
  if (!peer) return std::unexpected(SealError::unknownSender);

  // A stored key that cannot be decoded or loaded is reported as a bad signature, just like a
  // failed verification.
  auto keyBytes = Base64::decode(peer->publicKey);
  if (!keyBytes) return std::unexpected(SealError::badSignature);
  auto key = P256::publicKey(*keyBytes);
  if (!key || !P256::verify(*key, signedBody->sig, signedBody->body)) {
    return std::unexpected(SealError::badSignature);
  }

  // The signature covers these bytes as received; they are never re-encoded.
  auto bodyJson = JsonCoding::parse(signedBody->body);
  if (!bodyJson) return std::unexpected(SealError::malformed);
  auto body = SealedBody::fromJson(*bodyJson);
  if (!body) return std::unexpected(SealError::malformed);

  // The signature proves who signed, but senderId came from outside the signed bytes, so the name
  // inside must agree with it.
  if (body->from != senderId) return std::unexpected(SealError::badSignature);
  if (body->to != identity_.id()) return std::unexpected(SealError::wrongRecipient);
  if (!isFresh(now_(), body->ts)) return std::unexpected(SealError::stale);
  // Has to stay the last check, since it records the message as well as testing it. The digest is
  // taken over the body alone, so the same body in a differently written envelope, or with another
  // valid signature, still counts as a repeat.
  if (!seen_->markSeen(P256::sha256(signedBody->body), now_())) {
    return std::unexpected(SealError::replayed);
  }
  return std::move(body->message);
}

}  // namespace ombrel
