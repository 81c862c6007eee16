// Shared by the verbs that act as this computer: the identity from the chosen secret store
// (--store file|secret-service, default as the application chooses; the file store under
// $XDG_DATA_HOME), in the application's item unless --service names another (for tests).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "TovrandKit/Identity/IdentityStore.h"
#include "TovrandKit/Stores/Linux/FileSecretStore.h"
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {

inline std::expected<DeviceIdentity, std::string> loadIdentity(Args args) {
  std::shared_ptr<SecretStore> store;
  const std::string* choice = option(args, "--store");
  if (!choice) {
    store = defaultSecretStore();
  } else if (*choice == "file") {
    store = std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder());
  } else if (*choice == "secret-service") {
    if (!SecretServiceStore::isAvailable()) {
      return std::unexpected("no Secret Service on the session bus");
    }
    store = std::make_shared<SecretServiceStore>();
  } else {
    return std::unexpected("--store must be file or secret-service");
  }
  const std::string* service = option(args, "--service");
  auto identity =
      IdentityStore(service ? *service : "com.ombrel.identity", true, store).loadOrCreate();
  if (!identity) return std::unexpected("identity: " + identity.error().text());
  return std::move(*identity);
}

}  // namespace ombrel::tool
