// The reference cloud's persistent state in SQLite (WAL): accounts, their devices and the tokens
// issued to them. Tokens are kept only as SHA-256 hashes, so a copy of the database grants no
// access. Used from the server's one I/O thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace ombrel::cloud {

struct StoredDevice {
  std::string id;
  std::string accountId;
  std::string name;
  std::string kind;
  std::string publicKey;
  std::int64_t createdAt = 0;  // milliseconds since 1970
  std::optional<std::int64_t> lastSeenAt;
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

class CloudStore {
 public:
  // `folder` empty: an in-memory database.
  [[nodiscard]] static std::expected<std::unique_ptr<CloudStore>, std::string> open(
      const std::filesystem::path& folder);
  ~CloudStore();
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  // Runs `work` as one transaction: everything it writes lands, or (when it throws) nothing does.
  // Nested calls join the outer transaction.
  void transaction(const std::function<void()>& work);

  // Finds or creates the account of `accountKey` (a developer e-mail address, or "apple:" and
  // the provider's subject) and registers the device with it. A device id stays bound to the
  // key it was first registered with, also once the device is removed: the same id with another
  // key is `keyMismatch` for good. `tooManyDevices` when the account already has `maxDevices`.
  [[nodiscard]] std::expected<std::string, RegisterError> registerDevice(
      const std::string& accountKey, const NewDevice& device, std::int64_t nowMillis,
      std::size_t maxDevices = SIZE_MAX);
  // Records an identity token as used until it expires. False when it was used already.
  [[nodiscard]] bool useIdentityToken(const std::string& token, std::int64_t expiresAtMillis,
                                      std::int64_t nowMillis);
  [[nodiscard]] IssuedTokens issueTokens(const TokenOwner& owner, std::int64_t nowMillis,
                                         std::int64_t accessTtlSeconds);
  [[nodiscard]] std::optional<TokenOwner> accessTokenOwner(const std::string& token,
                                                           std::int64_t nowMillis);
  // A refresh token works once: it is deleted here, for good once the transaction it runs in
  // commits.
  [[nodiscard]] std::optional<TokenOwner> consumeRefreshToken(const std::string& token,
                                                              std::int64_t nowMillis);

  [[nodiscard]] std::vector<StoredDevice> devices(const std::string& accountId);
  [[nodiscard]] std::optional<StoredDevice> device(const std::string& deviceId);
  // Also revokes the device's tokens. False when the device is not the account's.
  bool removeDevice(const std::string& accountId, const std::string& deviceId);
  // Returns the ids of the devices that went with the account.
  std::vector<std::string> deleteAccount(const std::string& accountId);
  void setLastSeen(const std::string& deviceId, std::int64_t nowMillis);
  // Makes every access token of the device expired (test control).
  void expireAccessTokens(const std::string& deviceId);

 private:
  explicit CloudStore(sqlite3* db) : db_(db) {}
  void exec(const char* sql);
  sqlite3* db_;
  bool inTransaction_ = false;
};

}  // namespace ombrel::cloud
