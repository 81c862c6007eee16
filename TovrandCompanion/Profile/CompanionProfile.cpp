/*
 * Keeps everything one companion device remembers in a single folder and hands out the stores that
 * work on it. Identity and tokens share one secret store and are told apart by service name, while
 * paired hosts and the sign-in record are separate JSON files. The methods that may write make the
 * folder first; device only reads, and takes a missing or unreadable record as not signed in.
 */
#include "TovrandCompanion/Profile/CompanionProfile.h"

#include <cstring>

#include "TovrandKit/Identity/IdentityStore.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Stores/KeychainTokenStore.h"
#include "TovrandKit/Stores/Linux/FileSecretStore.h"
#include "TovrandKit/Stores/Linux/Files.h"

namespace ombrel::companion {
namespace {

constexpr std::string_view kIdentityService = "app.ombrel.companion.identity";
constexpr std::string_view kTokenService = "app.ombrel.companion.tokens";
// Upper limit passed when reading companion.json, 65536 bytes, far above what its three short
// members need.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

}  // namespace

std::filesystem::path CompanionProfile::defaultFolder() {
  return Files::dataHome() / "Ombrel" / "companion";
}

// The secret store's path uses folder_, not the parameter, which has been moved from by then. This
// relies on folder_ being declared before secrets_.
CompanionProfile::CompanionProfile(std::filesystem::path folder)
    : folder_(std::move(folder)),
      secrets_(std::make_shared<FileSecretStore>(folder_ / "keychain")) {}

void CompanionProfile::ensureFolder() const {
  // Only this user may look inside; an existing folder is the user's own choice and stays as it is.
  (void)Files::createFolder(folder_, 0700);
}

std::expected<DeviceIdentity, std::string> CompanionProfile::identity() const {
  ensureFolder();
  auto identity = IdentityStore(std::string(kIdentityService), false, secrets_).loadOrCreate();
  if (!identity) return std::unexpected("no device identity: " + identity.error().text());
  return *identity;
}

std::shared_ptr<TokenStoring> CompanionProfile::tokens() const {
  ensureFolder();
  return std::make_shared<KeychainTokenStore>(std::string(kTokenService), secrets_);
}

std::shared_ptr<PairedPeers> CompanionProfile::hosts() const {
  // The store writes into the folder but does not make it.
  ensureFolder();
  return std::make_shared<PairedPeers>(folder_ / "paired-hosts.json");
}

std::optional<DeviceRecord> CompanionProfile::device() const {
  auto bytes = Files::read(folder_ / "companion.json", kMaxRecordBytes);
  // The read result has two layers, an outer one for failure and an inner one that may be empty,
  // and both must hold before the bytes are used.
  if (!bytes || !*bytes) return std::nullopt;
  auto json = JsonCoding::parse(**bytes);
  if (!json || !json->is_object()) return std::nullopt;
  auto server = JsonCoding::string(*json, "server");
  auto name = JsonCoding::string(*json, "name");
  auto kind = deviceKindMember(*json, "kind");
  // All three members are needed, so a partial record counts as no record and no default kind is
  // filled in.
  if (!server || !name || !kind) return std::nullopt;
  return DeviceRecord{*server, *name, *kind};
}

std::expected<void, std::string> CompanionProfile::saveDevice(const DeviceRecord& record) const {
  if (auto made = Files::createFolder(folder_, 0700); !made) {
    return std::unexpected("cannot create " + folder_.string() + ": " +
                           std::strerror(made.error()));
  }
  Json json{{"server", record.server}, {"name", record.name}, {"kind", toString(record.kind)}};
  auto written =
      Files::writeAtomically(folder_ / "companion.json", JsonCoding::dumpBytes(json), 0600);
  if (!written) {
    return std::unexpected("cannot write " + (folder_ / "companion.json").string() + ": " +
                           std::strerror(written.error()));
  }
  return {};
}

}  // namespace ombrel::companion
