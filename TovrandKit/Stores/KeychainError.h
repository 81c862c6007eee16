// The failure of a secret-store call: a signed 32-bit status. 0 and -25300 keep their keychain
// meaning; the Linux stores map their own failures onto the negative statuses listed below, each
// distinct, so a status seen in a user-facing message tells which layer failed.
#pragma once

#include <cstdint>
#include <string>

namespace ombrel {

struct KeychainError {
  std::int32_t status = 0;

  static constexpr std::int32_t kSuccess = 0;
  static constexpr std::int32_t kItemNotFound = -25300;

  // Statuses of our own (same numbers as the keychain's errors of the same meaning):
  // the Secret Service is not on the session bus, or no collection can hold the item.
  static constexpr std::int32_t kNotAvailable = -25291;
  // The collection is locked and unlocking it would need a prompt that was refused or failed.
  static constexpr std::int32_t kInteractionNotAllowed = -25308;
  // The user dismissed the unlock prompt.
  static constexpr std::int32_t kUserCanceled = -128;
  // Any other Secret Service (D-Bus) failure.
  static constexpr std::int32_t kServiceFailed = -25293;
  // The file store could not read or write a file or its folder (I/O error, disk full, ...).
  static constexpr std::int32_t kIO = -36;
  // The file store was refused access to its folder or a file (permissions, not ours).
  static constexpr std::int32_t kPermissionDenied = -61;
  // A stored item is corrupt, truncated, too large or belongs to another service or account.
  static constexpr std::int32_t kDecode = -26275;

  bool operator==(const KeychainError&) const = default;

  // "KeychainError(status: -25300)"
  [[nodiscard]] std::string text() const;
};

}  // namespace ombrel
