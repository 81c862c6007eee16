// The reference cloud's persistent state: accounts, their devices and the tokens issued to them.
// Tokens are kept only as SHA-256 hashes, so a copy of the database grants no access. Two stores
// implement it: SqliteCloudStore (one file, the embedded default) and PostgresCloudStore (a
// server that several nodes share). Each creates and migrates its schema when it opens, keeping
// the schema's version in a table. A store object is used from the server's one I/O thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::cloud {

struct StoredDevice {
  std::string id;
  std::string accountId;
  std::string name;
  std::string kind;
  std::string publicKey;
  std::int64_t createdAt = 0;  // milliseconds since 1970
  std::optional<std::int64_t> lastSeenAt;
  bool operator==(const StoredDevice&) const = default;
};

struct NewDevice {
  std::string id;
  std::string name;
  std::string kind;
  std::string publicKey;
};

struct IssuedTokens {
  std::string accountId;
  std::string deviceId;
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;  // seconds
};

struct TokenOwner {
  std::string accountId;
  std::string deviceId;
  bool operator==(const TokenOwner&) const = default;
};

enum class RegisterError { deviceOwnedElsewhere, keyMismatch, tooManyDevices };

// What a store throws when it cannot be reached or is busy for now (a lost or refused
// connection, a server shutting down, a lock held elsewhere): the request may be tried again
// later, and the service answers 503. Any other std::exception is a failure of the request (500).
// Either way nothing of the transaction it ran in is written.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The schema version both stores migrate to when they open; a database of a later version is
// refused rather than written by a service that does not know it.
inline constexpr int kCloudSchemaVersion = 1;

class CloudStore {
 public:
  // Opens the store that `location` names: "sqlite:PATH" (PATH ":memory:" keeps nothing on
  // disk) or a PostgreSQL connection URI ("postgresql://..." or "postgres://...").
  [[nodiscard]] static std::expected<std::unique_ptr<CloudStore>, std::string> open(
      const std::string& location);
  // A folder is no location: SqliteCloudStore::open() takes the file.
  static std::expected<std::unique_ptr<CloudStore>, std::string> open(
      const std::filesystem::path&) = delete;
  // Whether open() knows the kind of `location`.
  [[nodiscard]] static bool knownLocation(const std::string& location) {
    return (location.starts_with("sqlite:") && location.size() > 7) ||
           location.starts_with("postgresql://") || location.starts_with("postgres://");
  }
  // `location` for the log: a PostgreSQL URI without its password or query.
  [[nodiscard]] static std::string describe(const std::string& location);

  virtual ~CloudStore() = default;
  CloudStore() = default;
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  // Runs `work` as one transaction: everything it writes lands, or (when it throws) nothing does.
  // Nested calls join the outer transaction.
  virtual void transaction(const std::function<void()>& work) = 0;

  // Finds or creates the account of `accountKey` (a developer e-mail address, or "apple:" and
  // the provider's subject) and registers the device with it. A device id stays bound to the
  // key it was first registered with, also once the device is removed: the same id with another
  // key is `keyMismatch` for good. `tooManyDevices` when the account already has `maxDevices`.
  [[nodiscard]] virtual std::expected<std::string, RegisterError> registerDevice(
      const std::string& accountKey, const NewDevice& device, std::int64_t nowMillis,
      std::size_t maxDevices = SIZE_MAX) = 0;
  // Records an identity token as used until it expires. False when it was used already.
  [[nodiscard]] virtual bool useIdentityToken(const std::string& token,
                                              std::int64_t expiresAtMillis,
                                              std::int64_t nowMillis) = 0;
  [[nodiscard]] virtual IssuedTokens issueTokens(const TokenOwner& owner, std::int64_t nowMillis,
                                                 std::int64_t accessTtlSeconds) = 0;
  [[nodiscard]] virtual std::optional<TokenOwner> accessTokenOwner(const std::string& token,
                                                                   std::int64_t nowMillis) = 0;
  // A refresh token works once: it is deleted here, for good once the transaction it runs in
  // commits.
  [[nodiscard]] virtual std::optional<TokenOwner> consumeRefreshToken(const std::string& token,
                                                                      std::int64_t nowMillis) = 0;

  // In the order they were registered.
  [[nodiscard]] virtual std::vector<StoredDevice> devices(const std::string& accountId) = 0;
  [[nodiscard]] virtual std::optional<StoredDevice> device(const std::string& deviceId) = 0;
  // Also revokes the device's tokens. False when the device is not the account's.
  virtual bool removeDevice(const std::string& accountId, const std::string& deviceId) = 0;
  // Returns the ids of the devices that went with the account.
  virtual std::vector<std::string> deleteAccount(const std::string& accountId) = 0;
  virtual void setLastSeen(const std::string& deviceId, std::int64_t nowMillis) = 0;
  // Makes every access token of the device expired (test control).
  virtual void expireAccessTokens(const std::string& deviceId) = 0;
};

}  // namespace ombrel::cloud
