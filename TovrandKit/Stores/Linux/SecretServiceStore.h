// Keychain items in the desktop's Secret Service (gnome-keyring, KWallet) through libsecret: one
// item per (service, account) in the default collection, under a schema with exactly those two
// attributes, labelled with the service. Every call waits on D-Bus, and on the keyring's unlock
// prompt when the collection is locked, so it runs on a worker (the API client's BlockingWorker,
// the start-up's keychain thread), never on the main loop or the network thread; and every call is
// bounded: a keyring that never answers, or a prompt nobody answers, fails the call once its time
// is up. Thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "TovrandKit/Stores/SecretStore.h"

namespace ombrel {

class SecretServiceStore final : public SecretStore {
 public:
  struct Options {
    // Any one read, write or delete, an unlock prompt it brings up included.
    std::chrono::milliseconds callLimit = std::chrono::seconds(25);
    // The unlock prompt of checkUsable(): a person has to notice it and type a password.
    std::chrono::milliseconds promptLimit = std::chrono::seconds(60);
  };

  SecretServiceStore() : SecretServiceStore(Options{}) {}
  explicit SecretServiceStore(Options options) : options_(options) {}

  // True when the session bus is reachable and has (or can start) org.freedesktop.secrets.
  // Never starts a session bus of its own.
  [[nodiscard]] static bool isAvailable();

  // Whether items can be stored: the service has a default collection and it is unlocked, or
  // the person unlocks it at the keyring's prompt within promptLimit. The error says why not,
  // for a log line; it names D-Bus objects, never item data.
  [[nodiscard]] std::expected<void, std::string> checkUsable() const;

  [[nodiscard]] std::expected<std::optional<Bytes>, KeychainError> read(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] std::expected<void, KeychainError> write(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> data) override;
  void remove(std::string_view service, std::string_view account) override;
  [[nodiscard]] std::string description() const override;

 private:
  Options options_;
};

}  // namespace ombrel
