// The store in one SQLite file (WAL), the embedded default: `--data DIR` keeps it in
// DIR/cloud.sqlite, `--store sqlite:PATH` anywhere. One connection, used from the server's one
// I/O thread; a lock held by another connection for longer than a moment is StoreUnavailable.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "TovrandCloud/CloudStore.h"

struct sqlite3;

namespace ombrel::cloud {

class SqliteCloudStore final : public CloudStore {
 public:
  // `file` ":memory:" (or empty): a database that lives as long as the store. Missing parent
  // folders are created, readable by this user only. The schema is created or migrated here.
  [[nodiscard]] static std::expected<std::unique_ptr<SqliteCloudStore>, std::string> open(
      const std::filesystem::path& file);
  ~SqliteCloudStore() override;

  void transaction(const std::function<void()>& work) override;
  [[nodiscard]] std::expected<std::string, RegisterError> registerDevice(
      const std::string& accountKey, const NewDevice& device, std::int64_t nowMillis,
      std::size_t maxDevices = SIZE_MAX) override;
  [[nodiscard]] bool useIdentityToken(const std::string& token, std::int64_t expiresAtMillis,
                                      std::int64_t nowMillis) override;
  [[nodiscard]] IssuedTokens issueTokens(const TokenOwner& owner, std::int64_t nowMillis,
                                         std::int64_t accessTtlSeconds) override;
  [[nodiscard]] std::optional<TokenOwner> accessTokenOwner(const std::string& token,
                                                           std::int64_t nowMillis) override;
  [[nodiscard]] std::optional<TokenOwner> consumeRefreshToken(const std::string& token,
                                                              std::int64_t nowMillis) override;
  [[nodiscard]] std::vector<StoredDevice> devices(const std::string& accountId) override;
  [[nodiscard]] std::optional<StoredDevice> device(const std::string& deviceId) override;
  bool removeDevice(const std::string& accountId, const std::string& deviceId) override;
  std::vector<std::string> deleteAccount(const std::string& accountId) override;
  void setLastSeen(const std::string& deviceId, std::int64_t nowMillis) override;
  void expireAccessTokens(const std::string& deviceId) override;

 private:
  explicit SqliteCloudStore(sqlite3* db) : db_(db) {}
  void exec(const char* sql);
  void migrate();
  sqlite3* db_;
  bool inTransaction_ = false;
};

}  // namespace ombrel::cloud
