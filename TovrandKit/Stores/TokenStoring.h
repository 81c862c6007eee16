// Where the API client keeps its account tokens between launches. Implementations may be called
// from any thread.
#pragma once

#include <expected>
#include <optional>

#include "TovrandKit/Stores/KeychainError.h"
#include "TovrandKit/Stores/Tokens.h"

namespace ombrel {

class TokenStoring {
 public:
  virtual ~TokenStoring() = default;

  // The stored tokens, nothing when none are stored, or the store's failure.
  [[nodiscard]] virtual std::expected<std::optional<Tokens>, KeychainError> load() = 0;
  // Stores the tokens, or clears the store when given nothing. A failed write leaves whatever was
  // stored before and is reported; clearing reports nothing. Callers that can do nothing about a
  // failure drop it; a sign-in cannot, since the account would be gone at the next launch.
  virtual std::expected<void, KeychainError> save(const std::optional<Tokens>& tokens) = 0;
};

}  // namespace ombrel
