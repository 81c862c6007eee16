// The secret behind one shown pairing code: 32 random bytes, good for one accepted proof within
// 300 s of being made. Never stored; one per shown code, owned by the pairing controller.
// redeem may be called from any thread: its check-and-spend is atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "TovrandKit/Identity/P256.h"
#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Runtime/Clock.h"

namespace ombrel {

class PairingSecret {
 public:
  static constexpr std::chrono::seconds kLifetime{300};
  // A clock stepped back by up to this much since the code was made is tolerated.
  static constexpr std::chrono::seconds kClockStepTolerance{5};

  // A fresh value from the kernel's secure random source.
  explicit PairingSecret(WallClock::time_point now);
  PairingSecret(const Digest& value, WallClock::time_point createdAt);
  PairingSecret(const PairingSecret&) = delete;
  PairingSecret& operator=(const PairingSecret&) = delete;
  ~PairingSecret();

  [[nodiscard]] const Digest& value() const { return value_; }
  [[nodiscard]] WallClock::time_point createdAt() const { return createdAt_; }
  [[nodiscard]] WallClock::time_point expiresAt() const { return createdAt_ + kLifetime; }

  // True exactly once, for a valid proof inside [createdAt − 5 s, createdAt + 300 s). A wrong
  // proof does not spend the secret.
  [[nodiscard]] bool redeem(std::span<const std::uint8_t> proof, std::string_view macId,
                            const DeviceInfo& remote, WallClock::time_point now);

 private:
  Digest value_;
  WallClock::time_point createdAt_;
  std::mutex lock_;
  bool used_ = false;
};

}  // namespace ombrel
