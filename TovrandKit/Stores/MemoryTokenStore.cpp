/*
 * Keeps one optional set of tokens, copied in and out under a mutex; saving nothing clears it, and
 * neither operation reports a failure.
 */
#include "TovrandKit/Stores/MemoryTokenStore.h"

#include <utility>

namespace ombrel {

MemoryTokenStore::MemoryTokenStore(std::optional<Tokens> tokens) : tokens_(std::move(tokens)) {}

std::expected<std::optional<Tokens>, KeychainError> MemoryTokenStore::load() {
  std::lock_guard guard(lock_);
  return tokens_;
}

std::expected<void, KeychainError> MemoryTokenStore::save(const std::optional<Tokens>& tokens) {
  std::lock_guard guard(lock_);
  tokens_ = tokens;
  return {};
}

}  // namespace ombrel
