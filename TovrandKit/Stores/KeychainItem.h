// One generic-password item, addressed by service and account, in a SecretStore. A value type
// that holds no mutable state: copies may be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Stores/KeychainError.h"
#include "TovrandKit/Stores/SecretStore.h"

namespace ombrel {

class KeychainItem {
 public:
  KeychainItem(std::string service, std::string account,
               std::shared_ptr<SecretStore> store = defaultSecretStore());

  [[nodiscard]] const std::string& service() const { return service_; }
  [[nodiscard]] const std::string& account() const { return account_; }

  // Nothing when the item does not exist; any other failure is a KeychainError.
  [[nodiscard]] std::expected<std::optional<Bytes>, KeychainError> read() const;
  // Update-or-add.
  [[nodiscard]] std::expected<void, KeychainError> write(std::span<const std::uint8_t> data) const;
  // The keychain's delete: the outcome is not reported.
  void remove() const;

 private:
  std::string service_;
  std::string account_;
  std::shared_ptr<SecretStore> store_;
};

}  // namespace ombrel
