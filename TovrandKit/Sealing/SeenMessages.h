// The replay cache: the SHA-256 of every accepted sealed body with the time it was last
// presented, kept 600 s (twice the freshness bound, so anything that can still pass the freshness
// check is still here). In memory only; shared by copies of a sealer; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <unordered_map>

#include "TovrandKit/Identity/P256.h"
#include "TovrandKit/Runtime/Clock.h"

namespace ombrel {

class SeenMessages {
 public:
  static constexpr std::chrono::seconds kRetention{600};

  // Under one lock: forgets entries at or before now − 600 s, records `digest` at `now` (renewing
  // an existing entry) and answers whether the digest is new.
  [[nodiscard]] bool markSeen(const Digest& digest, WallClock::time_point now);
  [[nodiscard]] std::size_t size() const;

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  // Ordered by time so that pruning stops at the first entry still inside the window; the result
  // is the same as checking every entry.
  using ByTime = std::multimap<WallClock::time_point, Digest>;

  mutable std::mutex lock_;
  ByTime byTime_;
  std::unordered_map<Digest, ByTime::iterator, DigestHash> byDigest_;
};

}  // namespace ombrel
