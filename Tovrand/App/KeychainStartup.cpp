#include "Tovrand/App/KeychainStartup.h"

#include <utility>
#include <variant>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Stores/KeychainTokenStore.h"

namespace ombrel {

KeychainStartup KeychainStartup::load(const Options& options) {
  SecretStoreChoice choice;
  if (options.secrets) {
    choice.store = options.secrets;
  } else {
    choice = chooseSecretStore(options.choice);
  }
  auto loadIdentity = [&] {
    return IdentityStore(options.identityService, true, choice.store).loadOrCreate();
  };
  // Only a first launch falls back: an identity that is already stored stays the one in use, and
  // a failure to read it is reported as such.
  auto before = KeychainItem(options.identityService, "default", choice.store).read();
  bool firstLaunch = before && !*before;
  auto identity = loadIdentity();
  if (!identity && firstLaunch && choice.fallback &&
      std::holds_alternative<KeychainError>(identity.error().cause)) {
    choice.fallBack("it could not store this host's identity (" + identity.error().text() + ")");
    identity = loadIdentity();
  }
  Logger("keychain")
      .log(choice.reason.empty() ? LogLevel::info : LogLevel::notice, choice.logLine());
  auto tokens = KeychainTokenStore(options.tokenService, choice.store).load();
  return KeychainStartup{choice.store, std::move(identity), std::move(tokens)};
}

}  // namespace ombrel
