// Tokens held only in this process, for tests and for runs that must not touch the keychain.
// Thread-safe.
#pragma once

#include <mutex>
#include <optional>

#include "TovrandKit/Stores/TokenStoring.h"

namespace ombrel {

class MemoryTokenStore final : public TokenStoring {
 public:
  explicit MemoryTokenStore(std::optional<Tokens> tokens = std::nullopt);

  [[nodiscard]] std::expected<std::optional<Tokens>, KeychainError> load() override;
  std::expected<void, KeychainError> save(const std::optional<Tokens>& tokens) override;

 private:
  std::mutex lock_;
  std::optional<Tokens> tokens_;
};

}  // namespace ombrel
