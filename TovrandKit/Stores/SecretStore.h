// Where keychain items live: a small store of secret blobs keyed by (service, account), with the
// keychain's four operations. Implementations sit in Linux/ and are picked once by
// defaultSecretStore(). Implementations are thread-safe; they never log or report item data.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// Where this process keeps its items, and why there. The Secret Service when the session bus
// offers one that can store: it has a default collection, and that is unlocked or the person
// unlocks it at the keyring's prompt. Otherwise the file store under $XDG_DATA_HOME/Ombrel/
// keychain, and `reason` says what the Secret Service lacked.
struct SecretStoreChoice {
  struct Options {
    // Empty: $XDG_DATA_HOME/Ombrel/keychain.
    std::filesystem::path fileFolder;
    // How long the keyring's unlock prompt may wait for the person.
    std::chrono::milliseconds promptLimit = std::chrono::seconds(60);
  };

  std::shared_ptr<SecretStore> store;
  // The file store, for items the chosen Secret Service then fails to take; null when `store`
  // is the file store already.
  std::shared_ptr<SecretStore> fallback;
  // Empty when `store` is the Secret Service.
  std::string reason;

  // The one log line that names the backend in use and, for the file store, why.
  [[nodiscard]] std::string logLine() const;
  // The file store takes over from here on, for `why`.
  void fallBack(std::string why);
};

// Waits on D-Bus and perhaps on the unlock prompt (both bounded): call it from a worker, never
// from the main loop or the network thread.
[[nodiscard]] SecretStoreChoice chooseSecretStore(const SecretStoreChoice::Options& options = {});

// chooseSecretStore() once per process, logged; for the diagnostic tool and the stores' defaults.
// It may wait as chooseSecretStore() does.
[[nodiscard]] std::shared_ptr<SecretStore> defaultSecretStore();

}  // namespace ombrel
