// The one place that chooses the secret store for this process.
#include <memory>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Stores/Linux/FileSecretStore.h"
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"
#include "TovrandKit/Stores/SecretStore.h"

namespace ombrel {

std::shared_ptr<SecretStore> defaultSecretStore() {
  // The initializer of a function-local static runs once, even when several threads arrive
  // together, so the probe and the log line happen once and callers share one store. A Secret
  // Service that starts later is not picked up by this process.
  static const std::shared_ptr<SecretStore> store = [] {
    std::shared_ptr<SecretStore> chosen;
    if (SecretServiceStore::isAvailable()) {
      chosen = std::make_shared<SecretServiceStore>();
    } else {
      chosen = std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder());
    }
    Logger("keychain").info("keychain backend: " + chosen->description());
    return chosen;
  }();
  return store;
}

}  // namespace ombrel
