// The one place that chooses the secret store for this process.
#include <memory>
#include <utility>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Stores/Linux/FileSecretStore.h"
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"
#include "TovrandKit/Stores/SecretStore.h"

namespace ombrel {

std::string SecretStoreChoice::logLine() const {
  std::string line = "keychain backend: " + store->description();
  if (!reason.empty()) line += " (the Secret Service cannot store items: " + reason + ")";
  return line;
}

void SecretStoreChoice::fallBack(std::string why) {
  if (!fallback) return;
  store = std::exchange(fallback, nullptr);
  reason = std::move(why);
}

SecretStoreChoice chooseSecretStore(const SecretStoreChoice::Options& options) {
  SecretStoreChoice choice;
  auto files = std::make_shared<FileSecretStore>(
      options.fileFolder.empty() ? FileSecretStore::defaultFolder() : options.fileFolder);
  if (!SecretServiceStore::isAvailable()) {
    choice.store = std::move(files);
    choice.reason = "the session bus has no Secret Service";
    return choice;
  }
  SecretServiceStore::Options limits;
  limits.promptLimit = options.promptLimit;
  auto service = std::make_shared<SecretServiceStore>(limits);
  if (auto usable = service->checkUsable(); !usable) {
    choice.store = std::move(files);
    choice.reason = std::move(usable.error());
    return choice;
  }
  choice.store = std::move(service);
  choice.fallback = std::move(files);
  return choice;
}

std::shared_ptr<SecretStore> defaultSecretStore() {
  static const std::shared_ptr<SecretStore> store = [] {
    auto choice = chooseSecretStore();
    Logger("keychain")
        .log(choice.reason.empty() ? LogLevel::info : LogLevel::notice, choice.logLine());
    return choice.store;
  }();
  return store;
}

}  // namespace ombrel
