#include "TovrandCloud/CloudStore.h"

#include <sqlite3.h>

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "TovrandKit/Runtime/Base64.h"

namespace ombrel::cloud {
namespace {

constexpr std::int64_t kRefreshTtlSeconds = 30LL * 24 * 3600;
// Rides out a backup or another short-lived writer; kept short because the one I/O thread waits.
constexpr int kBusyTimeoutMillis = 1000;
enum TokenKind : int { kAccess = 0, kRefresh = 1 };

std::string randomToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random source");
  }
  return Base64::encodeURL(bytes);
}

std::string randomUUID() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random");
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

std::string tokenHash(const std::string& token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// One prepared statement; parameters are always bound, never spliced into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  std::string text(int column) {
    auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

StoredDevice readDevice(Statement& s) {
  StoredDevice d;
  d.id = s.text(0);
  d.accountId = s.text(1);
  d.name = s.text(2);
  d.kind = s.text(3);
  d.publicKey = s.text(4);
  d.createdAt = s.integer(5);
  if (!s.isNull(6)) d.lastSeenAt = s.integer(6);
  return d;
}

constexpr const char* kDeviceColumns =
    "SELECT id, account_id, name, kind, public_key, created_at, last_seen_at FROM devices ";

}  // namespace

std::expected<std::unique_ptr<CloudStore>, std::string> CloudStore::open(
    const std::filesystem::path& folder) {
  std::string path = ":memory:";
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    path = (folder / "cloud.sqlite").string();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("cannot open " + path + ": " + message);
  }
  std::unique_ptr<CloudStore> store(new CloudStore(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  try {
    store->exec("PRAGMA journal_mode=WAL");
    store->exec("PRAGMA synchronous=NORMAL");
    store->exec("PRAGMA foreign_keys=ON");
    store->exec(
        // "email" holds the account's key: the developer address, or the provider's subject.
        "CREATE TABLE IF NOT EXISTS accounts ("
        " id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS devices ("
        " id TEXT PRIMARY KEY,"
        " account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
        " name TEXT NOT NULL, kind TEXT NOT NULL, public_key TEXT NOT NULL,"
        " created_at INTEGER NOT NULL, last_seen_at INTEGER);"
        "CREATE INDEX IF NOT EXISTS devices_account ON devices(account_id);"
        "CREATE TABLE IF NOT EXISTS tokens ("
        " hash BLOB PRIMARY KEY, kind INTEGER NOT NULL,"
        " device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
        " account_id TEXT NOT NULL, expires_at INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS tokens_device ON tokens(device_id);"
        // Outlives the device: an id once registered cannot be claimed with another key.
        "CREATE TABLE IF NOT EXISTS device_keys ("
        " device_id TEXT PRIMARY KEY, public_key TEXT NOT NULL);"
        "INSERT OR IGNORE INTO device_keys (device_id, public_key)"
        " SELECT id, public_key FROM devices;"
        "CREATE TABLE IF NOT EXISTS used_identity_tokens ("
        " hash BLOB PRIMARY KEY, expires_at INTEGER NOT NULL);");
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot prepare the database: ") + e.what());
  }
  return store;
}

CloudStore::~CloudStore() {
  sqlite3_close(db_);
}

void CloudStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "sqlite error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

void CloudStore::transaction(const std::function<void()>& work) {
  if (inTransaction_) return work();
  exec("BEGIN IMMEDIATE");
  inTransaction_ = true;
  try {
    work();
    exec("COMMIT");
    inTransaction_ = false;
  } catch (...) {
    inTransaction_ = false;
    // Not exec(): SQLite may have rolled back already, and the first error is the one to report.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::expected<std::string, RegisterError> CloudStore::registerDevice(const std::string& accountKey,
                                                                     const NewDevice& device,
                                                                     std::int64_t nowMillis,
                                                                     std::size_t maxDevices) {
  std::expected<std::string, RegisterError> result;
  transaction([&] {
    std::string accountId;
    {
      Statement s(db_, "SELECT id FROM accounts WHERE email = ?1");
      s.bind(1, accountKey);
      if (s.step()) accountId = s.text(0);
    }
    auto existing = this->device(device.id);
    if (existing && (accountId.empty() || existing->accountId != accountId)) {
      result = std::unexpected(RegisterError::deviceOwnedElsewhere);
      return;
    }
    {
      Statement s(db_, "SELECT public_key FROM device_keys WHERE device_id = ?1");
      s.bind(1, device.id);
      if (s.step() && s.text(0) != device.publicKey) {
        result = std::unexpected(RegisterError::keyMismatch);
        return;
      }
    }
    if (existing) {
      Statement s(db_, "UPDATE devices SET name = ?1, kind = ?2 WHERE id = ?3");
      s.bind(1, device.name).bind(2, device.kind).bind(3, device.id).step();
      result = accountId;
      return;
    }
    if (accountId.empty()) {
      accountId = randomUUID();
      Statement s(db_, "INSERT INTO accounts (id, email, created_at) VALUES (?1, ?2, ?3)");
      s.bind(1, accountId).bind(2, accountKey).bind(3, nowMillis).step();
    } else {
      Statement s(db_, "SELECT COUNT(*) FROM devices WHERE account_id = ?1");
      s.bind(1, accountId).step();
      if (static_cast<std::size_t>(s.integer(0)) >= maxDevices) {
        result = std::unexpected(RegisterError::tooManyDevices);
        return;
      }
    }
    Statement s(db_,
                "INSERT INTO devices (id, account_id, name, kind, public_key, created_at)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, device.id)
        .bind(2, accountId)
        .bind(3, device.name)
        .bind(4, device.kind)
        .bind(5, device.publicKey)
        .bind(6, nowMillis)
        .step();
    Statement bind(db_,
                   "INSERT OR IGNORE INTO device_keys (device_id, public_key) VALUES (?1, ?2)");
    bind.bind(1, device.id).bind(2, device.publicKey).step();
    result = accountId;
  });
  return result;
}

bool CloudStore::useIdentityToken(const std::string& token, std::int64_t expiresAtMillis,
                                  std::int64_t nowMillis) {
  bool fresh = false;
  transaction([&] {
    Statement purge(db_, "DELETE FROM used_identity_tokens WHERE expires_at <= ?1");
    purge.bind(1, nowMillis).step();
    Statement s(db_,
                "INSERT OR IGNORE INTO used_identity_tokens (hash, expires_at) VALUES (?1, ?2)");
    s.bindBlob(1, tokenHash(token)).bind(2, expiresAtMillis).step();
    fresh = sqlite3_changes(db_) > 0;
  });
  return fresh;
}

IssuedTokens CloudStore::issueTokens(const TokenOwner& owner, std::int64_t nowMillis,
                                     std::int64_t accessTtlSeconds) {
  IssuedTokens issued{owner.accountId, owner.deviceId, randomToken(), randomToken(),
                      accessTtlSeconds};
  auto insert = [&](const std::string& token, std::int64_t kind, std::int64_t expiresAt) {
    Statement s(db_,
                "INSERT INTO tokens (hash, kind, device_id, account_id, expires_at)"
                " VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bindBlob(1, tokenHash(token))
        .bind(2, kind)
        .bind(3, owner.deviceId)
        .bind(4, owner.accountId)
        .bind(5, expiresAt)
        .step();
  };
  insert(issued.accessToken, kAccess, nowMillis + accessTtlSeconds * 1000);
  insert(issued.refreshToken, kRefresh, nowMillis + kRefreshTtlSeconds * 1000);
  // Expired rows are of no use to anyone; keep the table small.
  Statement purge(db_, "DELETE FROM tokens WHERE expires_at <= ?1");
  purge.bind(1, nowMillis).step();
  return issued;
}

std::optional<TokenOwner> CloudStore::accessTokenOwner(const std::string& token,
                                                       std::int64_t nowMillis) {
  Statement s(db_,
              "SELECT account_id, device_id FROM tokens"
              " WHERE hash = ?1 AND kind = ?2 AND expires_at > ?3");
  s.bindBlob(1, tokenHash(token)).bind(2, std::int64_t{kAccess}).bind(3, nowMillis);
  if (!s.step()) return std::nullopt;
  return TokenOwner{s.text(0), s.text(1)};
}

std::optional<TokenOwner> CloudStore::consumeRefreshToken(const std::string& token,
                                                          std::int64_t nowMillis) {
  auto hash = tokenHash(token);
  std::optional<TokenOwner> owner;
  {
    Statement s(db_,
                "SELECT account_id, device_id FROM tokens"
                " WHERE hash = ?1 AND kind = ?2 AND expires_at > ?3");
    s.bindBlob(1, hash).bind(2, std::int64_t{kRefresh}).bind(3, nowMillis);
    if (s.step()) owner = TokenOwner{s.text(0), s.text(1)};
  }
  Statement d(db_, "DELETE FROM tokens WHERE hash = ?1 AND kind = ?2");
  d.bindBlob(1, hash).bind(2, std::int64_t{kRefresh}).step();
  return owner;
}

std::vector<StoredDevice> CloudStore::devices(const std::string& accountId) {
  Statement s(
      db_, (std::string(kDeviceColumns) + "WHERE account_id = ?1 ORDER BY created_at, id").c_str());
  s.bind(1, accountId);
  std::vector<StoredDevice> out;
  while (s.step()) out.push_back(readDevice(s));
  return out;
}

std::optional<StoredDevice> CloudStore::device(const std::string& deviceId) {
  Statement s(db_, (std::string(kDeviceColumns) + "WHERE id = ?1").c_str());
  s.bind(1, deviceId);
  if (!s.step()) return std::nullopt;
  return readDevice(s);
}

bool CloudStore::removeDevice(const std::string& accountId, const std::string& deviceId) {
  Statement s(db_, "DELETE FROM devices WHERE id = ?1 AND account_id = ?2");
  s.bind(1, deviceId).bind(2, accountId).step();
  return sqlite3_changes(db_) > 0;
}

std::vector<std::string> CloudStore::deleteAccount(const std::string& accountId) {
  std::vector<std::string> ids;
  for (auto& d : devices(accountId)) ids.push_back(d.id);
  Statement s(db_, "DELETE FROM accounts WHERE id = ?1");
  s.bind(1, accountId).step();
  return ids;
}

void CloudStore::setLastSeen(const std::string& deviceId, std::int64_t nowMillis) {
  Statement s(db_, "UPDATE devices SET last_seen_at = ?1 WHERE id = ?2");
  s.bind(1, nowMillis).bind(2, deviceId).step();
}

void CloudStore::expireAccessTokens(const std::string& deviceId) {
  Statement s(db_, "UPDATE tokens SET expires_at = 0 WHERE device_id = ?1 AND kind = ?2");
  s.bind(1, deviceId).bind(2, std::int64_t{kAccess}).step();
}

}  // namespace ombrel::cloud
