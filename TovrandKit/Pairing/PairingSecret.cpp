/*
 * Holds one secret and its creation time; redeem tests for earlier use, then the time window, then
 * the proof, and marks the secret used only when all of them pass, under a single lock.
 */
#include "TovrandKit/Pairing/PairingSecret.h"

#include <openssl/crypto.h>

#include "TovrandKit/Pairing/PairingProof.h"

namespace ombrel {

PairingSecret::PairingSecret(WallClock::time_point now) : createdAt_(now) {
  P256::randomBytes(value_);
}

PairingSecret::PairingSecret(const Digest& value, WallClock::time_point createdAt)
    : value_(value), createdAt_(createdAt) {}

PairingSecret::~PairingSecret() {
  OPENSSL_cleanse(value_.data(), value_.size());
}

bool PairingSecret::redeem(std::span<const std::uint8_t> proof, std::string_view macId,
                           const DeviceInfo& remote, WallClock::time_point now) {
  std::lock_guard guard(lock_);
  if (used_) return false;
  if (now >= expiresAt()) return false;
  // For a code made at 12:00:00, a clock reading 11:59:55 still passes and 11:59:54 does not.
  if (now < createdAt_ - kClockStepTolerance) return false;
  if (!PairingProof::isValidProof(proof, value_, macId, remote)) return false;
  used_ = true;
  return true;
}

}  // namespace ombrel
