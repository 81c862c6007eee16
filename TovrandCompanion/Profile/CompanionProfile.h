// One companion's profile folder: its device identity and account tokens (in a file secret store
// under keychain/, a 0700 folder of 0600 files), its paired hosts (paired-hosts.json) and what it
// signed in as (companion.json: server, name, kind). Separate folders make separate devices, so
// several companions run side by side. Used on the main thread by one verb at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Protocol/DeviceKind.h"
#include "TovrandKit/Stores/PairedPeers.h"
#include "TovrandKit/Stores/SecretStore.h"
#include "TovrandKit/Stores/TokenStoring.h"

namespace ombrel::companion {

// What sign-in recorded, read back by the other verbs.
struct DeviceRecord {
  std::string server;
  std::string name;
  DeviceKind kind = DeviceKind::phone;
  bool operator==(const DeviceRecord&) const = default;
};

class CompanionProfile {
 public:
  // $XDG_DATA_HOME/Ombrel/companion
  [[nodiscard]] static std::filesystem::path defaultFolder();

  explicit CompanionProfile(std::filesystem::path folder);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // Created and stored on first use; the error text never carries key material.
  [[nodiscard]] std::expected<DeviceIdentity, std::string> identity() const;
  [[nodiscard]] std::shared_ptr<TokenStoring> tokens() const;
  [[nodiscard]] std::shared_ptr<PairedPeers> hosts() const;

  // Nothing before the first sign-in, or when the file does not decode.
  [[nodiscard]] std::optional<DeviceRecord> device() const;
  [[nodiscard]] std::expected<void, std::string> saveDevice(const DeviceRecord& record) const;

 private:
  void ensureFolder() const;

  std::filesystem::path folder_;
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace ombrel::companion
