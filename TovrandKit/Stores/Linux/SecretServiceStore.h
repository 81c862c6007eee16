// Keychain items in the desktop's Secret Service (gnome-keyring, KWallet) through libsecret: one
// item per (service, account) in the default collection, under a schema with exactly those two
// attributes, labelled with the service. libsecret's synchronous calls run their own main
// context, so this store may be used from any thread; they block (on D-Bus, and on an unlock
// prompt when the keyring is locked), so never from the network thread: the API client calls it
// on the BlockingWorker.
#pragma once

#include "TovrandKit/Stores/SecretStore.h"

namespace ombrel {

class SecretServiceStore final : public SecretStore {
 public:
  // True when the session bus is reachable and has (or can start) org.freedesktop.secrets.
  // Never starts a session bus of its own.
  [[nodiscard]] static bool isAvailable();

  [[nodiscard]] std::expected<std::optional<Bytes>, KeychainError> read(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] std::expected<void, KeychainError> write(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> data) override;
  void remove(std::string_view service, std::string_view account) override;
  [[nodiscard]] std::string description() const override;
};

}  // namespace ombrel
