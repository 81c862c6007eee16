// What the app model needs from the keychain before it can start: the store its items live in,
// this host's identity and the stored tokens. Reading them waits on D-Bus and perhaps on the
// keyring's unlock prompt (each bounded), so the application reads them on a thread of its own
// and builds the model from the result: the model never waits on the keychain on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "TovrandKit/Identity/IdentityStore.h"
#include "TovrandKit/Stores/SecretStore.h"
#include "TovrandKit/Stores/Tokens.h"

namespace ombrel {

struct KeychainStartup {
  struct Options {
    // A store the caller chose (the file keychain setting's, a test's): used as it is.
    std::shared_ptr<SecretStore> secrets;
    // Otherwise: the Secret Service when it can store, else the file store.
    SecretStoreChoice::Options choice;
    std::string identityService;
    std::string tokenService;
  };

  std::shared_ptr<SecretStore> secrets;
  // A failure leaves the model with a temporary identity and its start-up message.
  std::expected<DeviceIdentity, IdentityError> identity;
  // A failure counts as signed in.
  std::expected<std::optional<Tokens>, KeychainError> tokens;

  // Blocking. Chooses the store and logs it in one line; when the Secret Service passed the
  // check yet cannot store the identity of a first launch, the file store takes over (and the
  // line says why).
  [[nodiscard]] static KeychainStartup load(const Options& options);
};

}  // namespace ombrel
