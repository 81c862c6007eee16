// The store in a PostgreSQL database (through libpq), which several nodes of the service can
// share. One connection, used from the server's one I/O thread, opened again by itself on a later
// call once it is lost: what fails while the server cannot be reached throws StoreUnavailable, and
// the transaction it ran in is rolled back by the server. Every statement carries its values as
// parameters. Registrations and account deletions take a lock of their own in the database, so
// that nodes registering at once keep the same rules as one; a refresh token is consumed by one
// DELETE ... RETURNING, so two nodes cannot both spend it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "TovrandCloud/CloudStore.h"

struct pg_conn;

namespace ombrel::cloud {

class PostgresCloudStore final : public CloudStore {
 public:
  // The longest the I/O thread waits for an answer, and for a connection.
  static constexpr std::chrono::seconds kStatementTimeout{5};
  static constexpr std::chrono::seconds kConnectTimeout{3};
  // After a failed connection attempt, calls fail at once for a while before the next one: this
  // long after the first failure, doubling with each one after it up to the most.
  static constexpr std::chrono::milliseconds kMinReconnectInterval{250};
  static constexpr std::chrono::milliseconds kMaxReconnectInterval{4000};

  // `uri`: "postgresql://[user[:password]@]host[:port]/database[?...]". Fails when the server
  // cannot be reached now or the schema cannot be created or migrated.
  [[nodiscard]] static std::expected<std::unique_ptr<PostgresCloudStore>, std::string> open(
      const std::string& uri);
  ~PostgresCloudStore() override;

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
  class Result;
  // A statement's value, as text, or as bytes (a token's hash).
  struct Param {
    Param(std::string text) : value(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    Param(std::int64_t number) : value(std::to_string(number)) {}  // NOLINT
    static Param bytes(std::string raw) {
      Param p(std::move(raw));
      p.binary = true;
      return p;
    }
    std::string value;
    bool binary = false;
  };

  explicit PostgresCloudStore(std::string uri);
  // `message` without the URI's password, should libpq quote it (a URI it cannot read).
  [[nodiscard]] std::string scrub(std::string message) const;
  // The connection, made anew first when it was lost and no transaction is open.
  pg_conn* connection();
  void connect();
  void disconnect();
  Result run(const char* sql, const std::vector<Param>& params = {});
  // Several statements without parameters (the schema).
  void runScript(const char* sql);
  Result execute(pg_conn* conn, const char* sql, const std::vector<Param>& params, bool script);
  void rollback();
  void migrate();
  static StoredDevice readDevice(const Result& r, int row);

  std::string uri_;
  std::vector<std::string> secrets_;
  pg_conn* conn_ = nullptr;
  bool inTransaction_ = false;
  std::chrono::steady_clock::time_point nextConnectAttempt_{};
  std::chrono::milliseconds reconnectInterval_{};
  std::string connectError_;
};

}  // namespace ombrel::cloud
