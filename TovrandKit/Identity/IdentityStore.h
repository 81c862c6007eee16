// Loads this device's identity from its keychain item, or creates and stores one on first launch.
// Built and used once on the main thread at start-up (it blocks on the secret store); the stored
// identity is never replaced or rewritten.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Stores/KeychainItem.h"

namespace ombrel {

// The first failure met by loadOrCreate. Its text never carries key material.
struct IdentityError {
  std::variant<KeychainError, DecodeError, KeyError> cause;

  bool operator==(const IdentityError&) const = default;
  [[nodiscard]] std::string text() const;
};

class IdentityStore {
 public:
  // The account is always "default". No enclave exists on this platform, so preferSecureEnclave
  // only records the caller's wish and new keys are software keys.
  IdentityStore(std::string service, bool preferSecureEnclave,
                std::shared_ptr<SecretStore> store = defaultSecretStore());

  [[nodiscard]] const KeychainItem& item() const { return item_; }
  [[nodiscard]] bool preferSecureEnclave() const { return preferSecureEnclave_; }

  // A stored item that cannot be read, decoded or rebuilt is an error and is left untouched.
  [[nodiscard]] std::expected<DeviceIdentity, IdentityError> loadOrCreate() const;
  // Deletes the item; nothing is reported.
  void reset() const;

 private:
  KeychainItem item_;
  bool preferSecureEnclave_;
};

}  // namespace ombrel
