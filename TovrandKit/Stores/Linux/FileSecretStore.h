// The secret store used when no Secret Service is reachable: one file per item in a folder only
// this user may enter (0700), each file 0600 and replaced atomically, so concurrent writers (also
// from other processes) leave one complete value and a crash leaves the old one. Each file names
// its service and account, so a file copied under another item's name is refused, not served.
#pragma once

#include <filesystem>

#include "TovrandKit/Stores/SecretStore.h"

namespace ombrel {

class FileSecretStore final : public SecretStore {
 public:
  // `folder` is created on the first write.
  explicit FileSecretStore(std::filesystem::path folder);

  // $XDG_DATA_HOME/Ombrel/keychain
  [[nodiscard]] static std::filesystem::path defaultFolder();

  [[nodiscard]] std::expected<std::optional<Bytes>, KeychainError> read(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] std::expected<void, KeychainError> write(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> data) override;
  void remove(std::string_view service, std::string_view account) override;
  [[nodiscard]] std::string description() const override;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // The file that holds an item (its name is derived from service and account).
  [[nodiscard]] std::filesystem::path fileFor(std::string_view service,
                                              std::string_view account) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace ombrel
