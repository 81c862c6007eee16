// Tokens kept in the keychain item (service, "default") as the JSON of Tokens. Holds no mutable
// state; the secret store serializes concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "TovrandKit/Stores/KeychainItem.h"
#include "TovrandKit/Stores/TokenStoring.h"

namespace ombrel {

class KeychainTokenStore final : public TokenStoring {
 public:
  explicit KeychainTokenStore(std::string service,
                              std::shared_ptr<SecretStore> store = defaultSecretStore());

  [[nodiscard]] const KeychainItem& item() const { return item_; }

  // Bytes that are not the JSON of Tokens read as nothing; the next save overwrites them.
  [[nodiscard]] std::expected<std::optional<Tokens>, KeychainError> load() override;
  std::expected<void, KeychainError> save(const std::optional<Tokens>& tokens) override;

 private:
  KeychainItem item_;
};

}  // namespace ombrel
