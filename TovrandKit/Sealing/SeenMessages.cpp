/*
 * Keeps the same entries in two indexes, by time for pruning and by digest for lookup, and changes
 * both under one lock so that they always match.
 */
#include "TovrandKit/Sealing/SeenMessages.h"

#include <cstring>

namespace ombrel {

std::size_t SeenMessages::DigestHash::operator()(const Digest& d) const noexcept {
  // The digests are SHA-256 outputs: any eight bytes are already uniform.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool SeenMessages::markSeen(const Digest& digest, WallClock::time_point now) {
  std::lock_guard guard(lock_);
  const auto cutoff = now - kRetention;
  while (!byTime_.empty() && byTime_.begin()->first <= cutoff) {
    byDigest_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  auto found = byDigest_.find(digest);
  const bool isNew = found == byDigest_.end();
  // The old time entry must go first; left behind, it would later be pruned and take the renewed
  // digest with it.
  if (!isNew) byTime_.erase(found->second);
  // Multimap iterators stay valid until their own element is erased, so the digest map can hold
  // them.
  auto at = byTime_.emplace(now, digest);
  byDigest_.insert_or_assign(digest, at);
  return isNew;
}

std::size_t SeenMessages::size() const {
  std::lock_guard guard(lock_);
  return byDigest_.size();
}

}  // namespace ombrel
