// Where keychain items live: a small store of secret blobs keyed by (service, account), with the
// keychain's four operations. Implementations sit in Linux/ and are picked once by
// defaultSecretStore(). Implementations are thread-safe; they never log or report item data.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Stores/KeychainError.h"

namespace ombrel {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's data, or nothing when there is no such item.
  [[nodiscard]] virtual std::expected<std::optional<Bytes>, KeychainError> read(
      std::string_view service, std::string_view account) = 0;
  // Replaces the item's data, adding the item when it does not exist.
  [[nodiscard]] virtual std::expected<void, KeychainError> write(
      std::string_view service, std::string_view account, std::span<const std::uint8_t> data) = 0;
  // Removes the item if present; a missing item is not an error.
  virtual void remove(std::string_view service, std::string_view account) = 0;

  // For the one log line that names the backend in use.
  [[nodiscard]] virtual std::string description() const = 0;
};

// The Secret Service when the session bus offers one, otherwise the file store under
// $XDG_DATA_HOME/Ombrel/keychain. Chosen (and logged) once per process.
[[nodiscard]] std::shared_ptr<SecretStore> defaultSecretStore();

}  // namespace ombrel
