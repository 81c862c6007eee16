#include "TovrandCloud/SqliteCloudStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <stdexcept>

#include "TovrandCloud/StoreTokens.h"
#include "TovrandKit/Identity/Uuid.h"

namespace ombrel::cloud {
namespace {

// Rides out a backup or another short-lived writer; kept short because the one I/O thread waits.
constexpr int kBusyTimeoutMillis = 1000;

// What each schema version adds, in order: kSchema[v - 1] takes version v - 1 to v. Version 1 is
// the schema of the service before it kept a version, so it finds its tables there already.
constexpr const char* kSchema[] = {
    // 1: "email" holds the account's key: the developer address, or the provider's subject.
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
    " hash BLOB PRIMARY KEY, expires_at INTEGER NOT NULL);",
};
// migrate() indexes kSchema up to kCloudSchemaVersion, so a version raised without its script
// would read past the end.
static_assert(std::size(kSchema) == kCloudSchemaVersion);

// A lock that another connection holds past the busy timeout is worth another try later; any
// other failure is not.
[[noreturn]] void fail(int rc, const char* message) {
  // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff gives 5, SQLITE_BUSY.
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw StoreUnavailable(message);
  throw std::runtime_error(message);
}

// One prepared statement; parameters are always bound, never spliced into the SQL.
class Statement {
 public:
  // A throw here skips the destructor, but a failed prepare leaves stmt_ null, so nothing leaks.
  Statement(sqlite3* db, const char* sql) {
    if (int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK) {
      fail(rc, sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary string may be gone by
    // the time step() runs. Parameter indexes start at 1, while the column indexes below start at
    // 0.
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
    // An INSERT, UPDATE or DELETE runs to its end in one call and yields false, which is why
    // callers of such statements ignore the result.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc, sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  std::string text(int column) {
    // The text is fetched before its byte count, so the count is that of the UTF-8 form. Using the
    // count keeps embedded NULs; a NULL column becomes an empty string.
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

// Reads by position, so the indexes must follow the column order in kDeviceColumns. lastSeenAt
// stays unset while the column is NULL, as it is after registration.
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

// Ends in a space because callers append their WHERE clause directly.
constexpr const char* kDeviceColumns =
    "SELECT id, account_id, name, kind, public_key, created_at, last_seen_at FROM devices ";

}  // namespace

std::expected<std::unique_ptr<SqliteCloudStore>, std::string> SqliteCloudStore::open(
    const std::filesystem::path& file) {
  // An empty path gives an in-memory database, which vanishes when this store closes it.
  std::string path = file.empty() ? ":memory:" : file.string();
  if (path != ":memory:" && file.has_parent_path()) {
    // The folders made here are this user's alone; one that exists is left as it is.
    std::error_code ec;
    std::filesystem::path made;
    // Walks down from the root: for /a/b/c.db, made becomes /, then /a, then /a/b, so each
    // folder's parent exists before the folder is created.
    for (auto& part : file.parent_path()) {
      made /= part;
      if (std::filesystem::exists(made, ec)) continue;
      if (!std::filesystem::create_directory(made, ec) && ec) {
        return std::unexpected("cannot create " + made.string() + ": " + ec.message());
      }
      std::filesystem::permissions(made, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
  }
  // A new file is this user's alone too (SQLite gives its -wal and -shm files the same mode).
  if (path != ":memory:") {
    // The mode applies only if this call creates the file; an existing one keeps its mode and
    // contents. A failure is left for SQLite to report below. The descriptor must be closed before
    // SQLite opens the file, since closing any descriptor drops the process's POSIX locks on it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite can return a handle even when opening fails. The message belongs to that handle, so
    // it is copied before the close.
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("cannot open " + path + ": " + message);
  }
  // From here the store owns the handle, so each failure below closes it through the destructor.
  std::unique_ptr<SqliteCloudStore> store(new SqliteCloudStore(db));
  // Set before the first statement, so that the switch to WAL and the migration can wait for a
  // lock too.
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  try {
    store->exec("PRAGMA journal_mode=WAL");
    store->exec("PRAGMA synchronous=NORMAL");
    // Enforcement is a setting of the connection and cannot change inside a transaction, so it
    // comes before migrate(). Without it the ON DELETE CASCADE clauses would do nothing.
    store->exec("PRAGMA foreign_keys=ON");
    store->migrate();
  } catch (const std::exception& e) {
    return std::unexpected("cannot prepare " + path + ": " + e.what());
  }
  return store;
}

SqliteCloudStore::~SqliteCloudStore() {
  // Statements live only within the calls that make them, so none is left to make the close fail
  // as busy.
  sqlite3_close(db_);
}

void SqliteCloudStore::exec(const char* sql) {
  char* error = nullptr;
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
    std::string message = error ? error : "sqlite error";
    // fail() does not return, so SQLite's buffer is freed first and the copy is passed on.
    sqlite3_free(error);
    fail(rc, message.c_str());
  }
}

// Runs as one transaction, so a failing script leaves both the tables and the recorded version as
// they were.
void SqliteCloudStore::migrate() {
  transaction([&] {
    exec(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL)");
    // Zero stands for a new database and for one from before versions were kept; both start at
    // kSchema[0].
    std::int64_t version = 0;
    {
      Statement s(db_, "SELECT version FROM schema_version WHERE id = 1");
      if (s.step()) version = s.integer(0);
    }
    if (version > kCloudSchemaVersion) {
      throw std::runtime_error("the database has schema version " + std::to_string(version) +
                               ", newer than this service's " +
                               std::to_string(kCloudSchemaVersion));
    }
    // With a target of 1, version 0 runs kSchema[0] and then records 1; at version 1 the loop does
    // nothing.
    for (auto v = version; v < kCloudSchemaVersion; ++v) exec(kSchema[v]);
    if (version == kCloudSchemaVersion) return;
    Statement s(db_,
                "INSERT INTO schema_version (id, version) VALUES (1, ?1)"
                " ON CONFLICT (id) DO UPDATE SET version = excluded.version");
    s.bind(1, std::int64_t{kCloudSchemaVersion}).step();
  });
}

// A nested call joins the outer transaction and commits or rolls back with it. A plain return from
// work commits, even when it reports a refusal; only an exception rolls back.
void SqliteCloudStore::transaction(const std::function<void()>& work) {
  if (inTransaction_) return work();
  // IMMEDIATE takes the write lock up front, so nothing read in work can be changed by another
  // writer before work acts on it. It stands outside the try because a failed BEGIN leaves nothing
  // to roll back.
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

// Checks ownership, then the key, then the device limit, and writes nothing until the checks that
// apply have passed, so each refusal commits an unchanged database. Registering a known device
// again only updates it.
std::expected<std::string, RegisterError> SqliteCloudStore::registerDevice(
    const std::string& accountKey, const NewDevice& device, std::int64_t nowMillis,
    std::size_t maxDevices) {
  std::expected<std::string, RegisterError> result;
  transaction([&] {
    std::string accountId;
    {
      Statement s(db_, "SELECT id FROM accounts WHERE email = ?1");
      s.bind(1, accountKey);
      if (s.step()) accountId = s.text(0);
    }
    // The lookup spans all accounts; this-> is needed because the parameter hides the method.
    auto existing = this->device(device.id);
    if (existing && (accountId.empty() || existing->accountId != accountId)) {
      result = std::unexpected(RegisterError::deviceOwnedElsewhere);
      return;
    }
    {
      // Checked for unknown devices as well: one that was removed may come back with its old key
      // but not with another.
      Statement s(db_, "SELECT public_key FROM device_keys WHERE device_id = ?1");
      s.bind(1, device.id);
      if (s.step() && s.text(0) != device.publicKey) {
        result = std::unexpected(RegisterError::keyMismatch);
        return;
      }
    }
    if (existing) {
      // No limit check here, since the device already counts. Its creation time and key stay as
      // they were.
      Statement s(db_, "UPDATE devices SET name = ?1, kind = ?2 WHERE id = ?3");
      s.bind(1, device.name).bind(2, device.kind).bind(3, device.id).step();
      result = accountId;
      return;
    }
    // The account row must come first, because the device row references it.
    if (accountId.empty()) {
      accountId = Uuid::random();
      Statement s(db_, "INSERT INTO accounts (id, email, created_at) VALUES (?1, ?2, ?3)");
      s.bind(1, accountId).bind(2, accountKey).bind(3, nowMillis).step();
    } else {
      Statement s(db_, "SELECT COUNT(*) FROM devices WHERE account_id = ?1");
      s.bind(1, accountId).step();
      // Counts the rows before the insert: with a limit of 10, nine devices admit one more and ten
      // refuse.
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
    // A returning device still has its key row, already found equal above, so the insert is
    // ignored.
    Statement bind(db_,
                   "INSERT OR IGNORE INTO device_keys (device_id, public_key) VALUES (?1, ?2)");
    bind.bind(1, device.id).bind(2, device.publicKey).step();
    result = accountId;
  });
  return result;
}

// True only if the token's hash was not yet recorded. A row is kept until the token's own expiry,
// then purged by a later call.
bool SqliteCloudStore::useIdentityToken(const std::string& token, std::int64_t expiresAtMillis,
                                        std::int64_t nowMillis) {
  bool fresh = false;
  transaction([&] {
    Statement purge(db_, "DELETE FROM used_identity_tokens WHERE expires_at <= ?1");
    purge.bind(1, nowMillis).step();
    Statement s(db_,
                "INSERT OR IGNORE INTO used_identity_tokens (hash, expires_at) VALUES (?1, ?2)");
    s.bindBlob(1, StoreTokens::hash(token)).bind(2, expiresAtMillis).step();
    // Must directly follow the insert, since it reports the latest change: 1 for a new row, 0 for
    // an ignored duplicate.
    fresh = sqlite3_changes(db_) > 0;
  });
  return fresh;
}

// The plain tokens exist only in the returned value. Both rows go in together: if the device is
// gone, the foreign key fails the insert and neither is kept.
IssuedTokens SqliteCloudStore::issueTokens(const TokenOwner& owner, std::int64_t nowMillis,
                                           std::int64_t accessTtlSeconds) {
  IssuedTokens issued{owner.accountId, owner.deviceId, StoreTokens::random(), StoreTokens::random(),
                      accessTtlSeconds};
  transaction([&] {
    auto insert = [&](const std::string& token, std::int64_t kind, std::int64_t expiresAt) {
      Statement s(db_,
                  "INSERT INTO tokens (hash, kind, device_id, account_id, expires_at)"
                  " VALUES (?1, ?2, ?3, ?4, ?5)");
      s.bindBlob(1, StoreTokens::hash(token))
          .bind(2, kind)
          .bind(3, owner.deviceId)
          .bind(4, owner.accountId)
          .bind(5, expiresAt)
          .step();
    };
    // Lifetimes are in seconds and the clock in milliseconds: 3600 seconds from 1,000,000 expires
    // at 4,600,000.
    insert(issued.accessToken, StoreTokens::kAccess, nowMillis + accessTtlSeconds * 1000);
    insert(issued.refreshToken, StoreTokens::kRefresh,
           nowMillis + StoreTokens::kRefreshTtlSeconds * 1000);
    // Expired rows are of no use to anyone; keep the table small.
    Statement purge(db_, "DELETE FROM tokens WHERE expires_at <= ?1");
    purge.bind(1, nowMillis).step();
  });
  return issued;
}

std::optional<TokenOwner> SqliteCloudStore::accessTokenOwner(const std::string& token,
                                                             std::int64_t nowMillis) {
  // The kind keeps a refresh token from passing as an access token. A token expiring exactly now
  // is already refused, matching the <= of the purge.
  Statement s(db_,
              "SELECT account_id, device_id FROM tokens"
              " WHERE hash = ?1 AND kind = ?2 AND expires_at > ?3");
  s.bindBlob(1, StoreTokens::hash(token))
      .bind(2, std::int64_t{StoreTokens::kAccess})
      .bind(3, nowMillis);
  if (!s.step()) return std::nullopt;
  return TokenOwner{s.text(0), s.text(1)};
}

// Lookup and delete share a transaction, so of two calls with the same token only one gets an
// owner. An expired token is deleted as well but yields nothing.
std::optional<TokenOwner> SqliteCloudStore::consumeRefreshToken(const std::string& token,
                                                                std::int64_t nowMillis) {
  auto hash = StoreTokens::hash(token);
  std::optional<TokenOwner> owner;
  transaction([&] {
    {
      Statement s(db_,
                  "SELECT account_id, device_id FROM tokens"
                  " WHERE hash = ?1 AND kind = ?2 AND expires_at > ?3");
      s.bindBlob(1, hash).bind(2, std::int64_t{StoreTokens::kRefresh}).bind(3, nowMillis);
      if (s.step()) owner = TokenOwner{s.text(0), s.text(1)};
    }
    Statement d(db_, "DELETE FROM tokens WHERE hash = ?1 AND kind = ?2");
    d.bindBlob(1, hash).bind(2, std::int64_t{StoreTokens::kRefresh}).step();
  });
  return owner;
}

std::vector<StoredDevice> SqliteCloudStore::devices(const std::string& accountId) {
  // The joined string is a temporary that lasts just long enough for the constructor to compile
  // it. Ordering by id as well keeps devices created in the same millisecond in a stable order.
  Statement s(
      db_, (std::string(kDeviceColumns) + "WHERE account_id = ?1 ORDER BY created_at, id").c_str());
  s.bind(1, accountId);
  std::vector<StoredDevice> out;
  while (s.step()) out.push_back(readDevice(s));
  return out;
}

std::optional<StoredDevice> SqliteCloudStore::device(const std::string& deviceId) {
  Statement s(db_, (std::string(kDeviceColumns) + "WHERE id = ?1").c_str());
  s.bind(1, deviceId);
  if (!s.step()) return std::nullopt;
  return readDevice(s);
}

// A device of another account matches no row and gives false. Its tokens go by cascade, while its
// device_keys row stays.
bool SqliteCloudStore::removeDevice(const std::string& accountId, const std::string& deviceId) {
  Statement s(db_, "DELETE FROM devices WHERE id = ?1 AND account_id = ?2");
  s.bind(1, deviceId).bind(2, accountId).step();
  return sqlite3_changes(db_) > 0;
}

std::vector<std::string> SqliteCloudStore::deleteAccount(const std::string& accountId) {
  std::vector<std::string> ids;
  transaction([&] {
    // Collected before the delete, whose cascade removes these rows. An unknown account gives an
    // empty list.
    for (auto& d : devices(accountId)) ids.push_back(d.id);
    Statement s(db_, "DELETE FROM accounts WHERE id = ?1");
    s.bind(1, accountId).step();
  });
  return ids;
}

void SqliteCloudStore::setLastSeen(const std::string& deviceId, std::int64_t nowMillis) {
  Statement s(db_, "UPDATE devices SET last_seen_at = ?1 WHERE id = ?2");
  s.bind(1, nowMillis).bind(2, deviceId).step();
}

void SqliteCloudStore::expireAccessTokens(const std::string& deviceId) {
  // An expiry of 0 fails the check in accessTokenOwner() at once, and the next issueTokens()
  // purges the rows. Refresh tokens are left alone, so the device can still obtain new access.
  Statement s(db_, "UPDATE tokens SET expires_at = 0 WHERE device_id = ?1 AND kind = ?2");
  s.bind(1, deviceId).bind(2, std::int64_t{StoreTokens::kAccess}).step();
}

}  // namespace ombrel::cloud
