// This device's identity: its id (a lower-case UUID) and its signing key. Immutable; copies share
// the key and may be used from any thread.
#pragma once

#include <memory>
#include <string>

#include "TovrandKit/Identity/SigningKey.h"
#include "TovrandKit/Protocol/DeviceInfo.h"

namespace ombrel {

class DeviceIdentity {
 public:
  DeviceIdentity(std::string id, std::shared_ptr<const SigningKey> key);

  // A new id and a new software key, kept only in memory: the fallback when the stored identity
  // cannot be loaded or saved.
  [[nodiscard]] static std::expected<DeviceIdentity, KeyError> makeEphemeral();

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const SigningKey& key() const { return *key_; }
  [[nodiscard]] const Bytes& publicKeyData() const { return key_->publicKeyData(); }
  // Standard base64 of the 65 key bytes (88 characters).
  [[nodiscard]] std::string publicKeyBase64() const;
  [[nodiscard]] DeviceInfo deviceInfo(std::string name, DeviceKind kind) const;
  [[nodiscard]] std::expected<Bytes, KeyError> sign(std::span<const std::uint8_t> message) const {
    return key_->sign(message);
  }

 private:
  std::string id_;
  std::shared_ptr<const SigningKey> key_;
};

}  // namespace ombrel
